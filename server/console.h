// The server's console: its standard output, where its events are shown,
// and its standard error, where its diagnostics go.
#pragma once

#include <poll.h>

#include <cstddef>

/// How much text the server keeps, in order, for a console that cannot take
/// it (a terminal paused with Ctrl-S, a pipe into a stopped reader), and as
/// much again for a standard error of its own; past it, whole lines are
/// dropped and counted.
inline constexpr size_t kConsoleKeptBytes = size_t{1} << 20;

/// Puts standard output and standard error, where each is a terminal or a
/// pipe, behind a non-blocking open file description of the server's own,
/// so that a paused console never holds the server and the shell's keeps
/// its flags. Call it once, before serving.
void openConsole();

/// Writes out the events printed so far, and what the files take of the
/// kept text; says once on standard error when a file fails.
void flushConsole();

/// Whether standard output, or standard error, goes through the server's
/// queue, and so whether the checker's text must pass through the server.
bool consoleQueues();
bool errorsQueue();
bool errorsShareConsole();  ///< one file, and one queue, for both

/// For a poll: a pollfd for POLLOUT at `out` for each file that keeps text.
inline constexpr size_t kConsoleFiles = 2;
size_t consoleWaits(pollfd* out);
/// Writes out what the files of `fds`, as poll filled them in, take now.
void consoleReady(const pollfd* fds, size_t count);
bool consoleKeeps();
size_t keptEventBytes();  ///< what standard output's file keeps
