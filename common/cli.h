// The command-line conventions that every program of the system follows.
#pragma once

#include <optional>

/// What a program says about itself.
struct Usage {
  const char* program;           ///< its name, as in "server"
  const char* synopsis;          ///< its operands in a usage line, as in "WORDFILE < word"
  int operands;                  ///< how many plain arguments it takes
  const char* about;             ///< the --help text after the usage line, lines ending in "\n"
  const char* option = nullptr;  ///< the one option it takes besides these, as in "--no-edit"
};

/// Answers "--help" and "--version" on standard output (status 0) and any
/// list but `operands` plain arguments, after `usage.option` at most once,
/// with a usage line on standard error (status 2). Returns the status to end
/// with, or nothing when the program should run; then `*optionGiven` (when
/// given) tells whether the option was there.
std::optional<int> handleArguments(int argc, char** argv, const Usage& usage,
                                   bool* optionGiven = nullptr);
