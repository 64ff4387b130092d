// The word check: the outside checker run on one word.
#pragma once

#include <string_view>

/// The checker, run from the current directory (never looked up on PATH),
/// and the arguments it gets.
inline constexpr char kCheckerPath[] = "./verificador";
inline constexpr char kCheckerWords[] = "words.txt";

/// Prints the word, then runs the checker with the first kCheckedTextBytes
/// bytes of `rawText` on its standard input and the server's output as its
/// own, and waits until it has ended. Every failure (no pipe, no child, no
/// checker, a checker that does not read) leaves the server serving; the
/// reason goes to standard error.
void runWordCheck(std::string_view word, const char* rawText);
