// The server's console: its standard output, where its events are shown,
// and its standard error, where its diagnostics go.
#pragma once

#include <poll.h>

#include <cstddef>

/// How much text the server keeps, in order, for a console that cannot take
/// it (a terminal paused with Ctrl-S, a pipe into a stopped reader), and as
/// much again for a standard error of its own. Past it text is dropped, in
/// whole lines, and counted.
inline constexpr size_t kConsoleKeptBytes = size_t{1} << 20;

/// Puts standard output and standard error, where each is a terminal or a
/// pipe, behind a non-blocking open file description of the server's own,
/// so that the shell's keeps its flags and a paused console never holds the
/// server; what such a file does not take is kept. Both keep one queue when
/// they are the same file. Call it once, before serving.
void openConsole();

/// Writes out the events printed so far and what the files take of the
/// kept text; says on standard error, once, when a file fails, and how many
/// bytes were dropped once a file has taken the rest.
void flushConsole();

/// Whether standard output, and standard error, goes through a queue of the
/// server's: what the checker writes there is then to pass through the
/// server, so that it never waits on a paused console.
bool consoleQueues();
bool errorsQueue();
/// Whether standard error is standard output's file, and shares its queue.
bool errorsShareConsole();

/// For a poll: a pollfd for POLLOUT at `out` for each file that keeps text,
/// at most kConsoleFiles; how many.
inline constexpr size_t kConsoleFiles = 2;
size_t consoleWaits(pollfd* out);
/// Writes out what the files of `fds`, as consoleWaits made them and poll
/// filled them in, take now.
void consoleReady(const pollfd* fds, size_t count);
/// Whether any file keeps text; how many bytes of events standard output's does.
bool consoleKeeps();
size_t keptEventBytes();
