// The time limits of the server's waits: the program passes its own, and
// tests shorter ones.
#pragma once

#include <chrono>
#include <string>

/// How long the server waits for what may never come.
struct Limits {
  /// For a live client to open its FIFO for an answer, and then for a
  /// registering process's descriptor of it to show.
  std::chrono::milliseconds answer;
  /// For a word check to end; a checker still running then is ended.
  std::chrono::milliseconds check;
  /// For a checker that the server ends, between SIGTERM and SIGKILL.
  std::chrono::milliseconds checkerGrace;
};

/// A limit as diagnostics name it: "3 s", or "50 ms" when not whole seconds.
inline std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
