// The command-line conventions that every program of the system follows.
#pragma once

#include <optional>

/// What a program says about itself.
struct Usage {
  const char* program;   ///< its name, as in "server"
  const char* synopsis;  ///< its operands in a usage line, as in "WORDFILE < word"
  int operands;          ///< how many plain arguments it takes
  const char* about;     ///< the --help text after the usage line, lines ending in "\n"
};

/// Handles the arguments that every program takes. "--help" prints the usage
/// and `about` on standard output; "--version" prints the name and the
/// version; both then mean status 0. Any other argument list than exactly
/// `operands` plain arguments gets a one-line usage on standard error and
/// means status 2. Returns the status to end with, or nothing when the
/// program should go on and run.
std::optional<int> handleArguments(int argc, char** argv, const Usage& usage);
