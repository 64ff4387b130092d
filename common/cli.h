// The command-line conventions that every program of the system follows.
#pragma once

#include <optional>

struct Usage {
  const char* program;           ///< its name, as in "server"
  const char* synopsis;          ///< its operands in a usage line, as in "WORDFILE < word"
  int operands;                  ///< how many plain arguments it takes
  const char* about;             ///< the --help text after the usage line, lines ending in "\n"
  const char* option = nullptr;  ///< the one option it takes besides these, as in "--no-edit"
};

/// Answers "--help" and "--version" (status 0), and all but `usage.option` once, then
/// `operands` plain arguments, with a usage line on standard error (status 2). Returns
/// the status to end with, or none to run, with `*optionGiven` set.
std::optional<int> handleArguments(int argc, char** argv, const Usage& usage,
                                   bool* optionGiven = nullptr);
