// The word check: the outside checker run on one word.
#pragma once

#include <string_view>

/// The checker, run from the current directory (never looked up on PATH),
/// and the arguments it gets.
inline constexpr char kCheckerPath[] = "./verificador";
inline constexpr char kCheckerWords[] = "words.txt";

/// How long a word check may take. A checker still running then is ended,
/// and the server serves on.
inline constexpr int kCheckSeconds = 10;

/// How long a checker that the server ends has between SIGTERM and SIGKILL.
inline constexpr int kCheckerGraceMilliseconds = 500;

/// Installs the SIGCHLD handler that ends the wait for a checker as soon as
/// it has ended. Call it once at start-up. Returns false with errno set.
bool installWordCheck();

/// Prints the word, then runs the checker with the first kCheckedTextBytes
/// bytes of `rawText` on its standard input and the server's output as its
/// own, and waits until it has ended, for at most kCheckSeconds. The
/// checker runs only when it is a regular file of the server's effective
/// user or of root that nobody else can write, and the file checked is the
/// file run. Where the server's output or standard error is a terminal or a
/// pipe, which may not take text at once, the checker writes into a pipe
/// instead, which the server passes on behind what it keeps, so that a
/// paused console never holds the checker. A stop signal (stopRequested)
/// ends the wait at once. A checker that the server stops waiting for is
/// ended (SIGTERM, then SIGKILL after kCheckerGraceMilliseconds) and reaped
/// before this returns. Every failure (no pipe, no child, a checker that
/// cannot be trusted or run, one that does not read, or one that dies by a
/// signal) leaves the server serving; the reason goes to standard error.
void runWordCheck(std::string_view word, const char* rawText);
