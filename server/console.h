// The server's console: its standard output, where its events are shown.
#pragma once

/// Writes out the events printed so far, as the server does before it waits
/// and before the checker writes on the same output. The first time the
/// console cannot take them, says so once on standard error, with the reason;
/// the server serves on either way.
void flushConsole();
