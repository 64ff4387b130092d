// The word check: the outside checker run on one word.
#pragma once

#include <string_view>

#include "server/limits.h"

/// The checker, run from the current directory (never looked up on PATH),
/// and the arguments it gets.
inline constexpr char kCheckerPath[] = "./verificador";
inline constexpr char kCheckerWords[] = "words.txt";

/// Prints the word, then runs the checker with the first kCheckedTextBytes
/// bytes of `rawText` on its standard input and the server's output as its
/// own, with the signal mask that the server started with, and waits until
/// it has ended, for limits.check at most, or until a termination signal. A
/// checker that the server stops waiting for is ended (SIGTERM, then SIGKILL
/// after limits.checkerGrace) and reaped before this returns.
///
/// The checker runs only when it is a regular file of the server's
/// effective user or of root that nobody else can write, and the file
/// checked is the file run. Where the server's output or standard error
/// may not take text at once, the checker writes into a pipe that the
/// server passes on behind what it keeps, so that a paused console never
/// holds the checker. Every failure leaves the server serving, with the
/// reason on standard error.
void runWordCheck(std::string_view word, const char* rawText, const Limits& limits);
