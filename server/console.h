// The server's console: its standard output, where its events are shown.
#pragma once

#include <cstddef>

/// How much console text the server keeps, in order, while the console
/// cannot take it (a terminal paused with Ctrl-S, a pipe into a stopped
/// reader). Past it text is dropped, in whole lines, and counted.
inline constexpr size_t kConsoleKeptBytes = size_t{1} << 20;

/// Puts stdout on a console of the server's own: the same terminal or pipe
/// through an open file description of its own, non-blocking, so that the
/// one that the shell shares keeps its flags, and a paused console never
/// holds the server. On a file, or where no description of its own can be
/// had, stdout writes to descriptor 1 as before. What stdout held is written
/// out first. Call it once, before the server serves; the text kept when
/// the process exits is written out then, as long as that takes.
void openConsole();

/// Writes out the events printed so far, as the server does before it waits
/// and before the checker writes on the same output, and as much as the
/// console takes of what was kept. When the console has taken all that was
/// kept after some was dropped, says on standard error how many bytes were.
/// The first time the console cannot be written at all, says so once on
/// standard error, with the reason; the server serves on either way.
void flushConsole();

/// Whether the console holds text that it has not taken yet.
bool consoleKeeping();

/// Returns once descriptor `input` has something to read (or has hung up)
/// or a signal's handler has run, writing out kept text meanwhile as the
/// console takes it; at once when nothing is kept.
void awaitInput(int input);
