// The terminal database (terminfo), asked about a terminal type.
#pragma once

/// Whether the terminal database describes the terminal type `term`.
bool terminalKnown(const char* term);
