// Telling a client process apart from a later process that reuses its pid.
#pragma once

#include <cstdint>
#include <optional>

/// When process `pid` started, in clock ticks since boot, or nothing when no
/// such process exists.
std::optional<uint64_t> processStartTime(int32_t pid);

/// What signalIfSame() did.
enum class Signalled {
  Yes,       ///< the signal was sent
  Ended,     ///< no process has the pid any more
  Replaced,  ///< the pid now names a later process
  Failed,    ///< errno says why
};

/// Sends `sig` to `pid` only while it is still the process that started at
/// `startTime`. A pidfd pins the process between the check and the sending,
/// so a pid that is reused in between is never signalled.
Signalled signalIfSame(int32_t pid, uint64_t startTime, int sig);
