// Test support for the server's tests: hand-made records, a reader held on a
// client FIFO, snapshots of files that must stay untouched, and a look at a
// process's signal dispositions.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.h"
#include "tests/support/harness.h"

/// A record with exactly these fields, each NUL-padded within its width.
Request makeRequest(std::string_view fifo, int32_t pid, std::string_view command,
                    std::string_view text = {});

/// Sends "ping" from `client` and waits for its answer. Since the server
/// handles requests strictly in order, an answer means that every request
/// written before it has been handled. Fails the test when none comes.
void syncWith(RawClient& client, std::chrono::milliseconds timeout = 10s);

/// A reading end held open, non-blocking, on a FIFO: while it is held, a
/// writer's open succeeds at once, and whatever gets written stays readable.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path);  ///< fails the test when it cannot open
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool valid() const { return fd_.valid(); }
  /// Reads away and returns everything written so far.
  std::string drain();
  void close();  ///< lets go of the reading end before the end of its scope

 private:
  Fd fd_;
};

/// What can be seen of a path without following it: whether it exists, its
/// type and mode bits, its modification time, its content (regular files),
/// its target (symbolic links).
struct FileState {
  bool exists = false;
  mode_t mode = 0;
  int64_t mtimeNs = 0;
  std::string content;

  bool operator==(const FileState&) const = default;
};
FileState fileState(const std::string& path);

/// The signals that process `pid` ignores, as a bit mask (bit n-1 for signal
/// n), from /proc; nullopt when it cannot be read.
std::optional<uint64_t> ignoredSignals(pid_t pid);
