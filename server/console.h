// The server's console: its standard output, where its events are shown,
// and its standard error, where its diagnostics go.
#pragma once

#include <sys/types.h>

#include <cstddef>

/// How much text the server keeps, in order, for a console that cannot take
/// it (a terminal paused with Ctrl-S, a pipe into a stopped reader), and as
/// much again for a standard error of its own. Past it text is dropped, in
/// whole lines, and counted.
inline constexpr size_t kConsoleKeptBytes = size_t{1} << 20;

/// Puts stdout and stderr each on the same terminal or pipe through an open
/// file description of the server's own, non-blocking, so that the one that
/// the shell shares keeps its flags, and a paused console never holds the
/// server. When descriptors 1 and 2 are the same file, both streams keep
/// their text in one queue, in the order written; otherwise each has its
/// own. A stream on a file, or where no description of its own can be had,
/// writes to its descriptor as before. What stdout held is written out
/// first. Call it once, before the server serves; the text kept when the
/// process exits is written out then, as long as that takes, unless a stop
/// signal comes meanwhile, or two have come before (noteStopSignal).
void openConsole();

/// Writes out the events printed so far, as the server does before it waits
/// and before the checker writes on the same output, and as much as each
/// file takes of what was kept. When a file has taken all that was kept
/// after some was dropped, says on standard error how many bytes were.
/// The first time the console cannot be written at all, says so once on
/// standard error, with the reason; the server serves on either way.
void flushConsole();

/// Whether standard output, and standard error, is a terminal or a pipe that
/// the server writes through its queue: one that may not take text at once.
/// What another process, such as the checker, would write there is to go
/// through the server instead, so that it never waits on a paused console.
bool consoleQueues();
bool errorsQueue();
/// Whether standard error is the same file as standard output, and so
/// shares its queue: what goes to either keeps its order.
bool errorsShareConsole();

/// Async-signal-safe: counts a stop signal for the wait at exit, which ends
/// at the first stop signal that comes during it, and is not made at all
/// after two: a second Ctrl-C ends a server whose console does not move.
void noteStopSignal() noexcept;

/// Async-signal-safe: notes that signal `sig` from process `sender` (0 when
/// unknown) was ignored; the next flushConsole() says so on standard error,
/// one line for each signal however often it came.
void noteIgnoredSignal(int sig, pid_t sender) noexcept;

/// Returns once descriptor `input` has something to read (or has hung up)
/// or a signal's handler has run, writing out kept text of standard output
/// and standard error meanwhile as they take it; at once when nothing is kept.
void awaitInput(int input);
