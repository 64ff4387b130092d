// The word check: the outside checker run on one word.
#pragma once

#include <string_view>

#include "server/limits.h"

/// Run from the current directory, never looked up on PATH.
inline constexpr char kCheckerPath[] = "./verificador";
inline constexpr char kCheckerWords[] = "words.txt";

/// Prints the word, then runs the checker with the first kCheckedTextBytes of
/// `rawText` on its standard input, the server's output as its own and the
/// signal mask that the server started with, until it ends, limits.check
/// passes or a termination signal comes; a checker still running is then
/// ended (SIGTERM, SIGKILL after limits.checkerGrace) and reaped. Only a
/// regular file of the server's user or root that nobody else can write is
/// run. Where the server's output may not take text at once, the checker's
/// passes through the server, so that a paused console never holds it.
void runWordCheck(std::string_view word, const char* rawText, const Limits& limits);
