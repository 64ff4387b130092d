// The time limits of the server's waits: the program passes its own, and
// tests shorter ones.
#pragma once

#include <chrono>
#include <string>

/// How long the server waits for what may never come.
struct Limits {
  std::chrono::milliseconds answer;        ///< for a client's reader, and a registrant's descriptor
  std::chrono::milliseconds check;         ///< for a word check to end
  std::chrono::milliseconds checkerGrace;  ///< from SIGTERM to SIGKILL for a checker
};

/// A limit as diagnostics name it: "3 s", or "50 ms" when not whole seconds.
inline std::string limitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
