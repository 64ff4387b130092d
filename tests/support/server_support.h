// Test support for the server's tests: the server's own code run with short
// limits, hand-made records, a reader held on a client FIFO, snapshots of
// files that must stay untouched, and looks at a process from /proc.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocol.h"
#include "server/limits.h"
#include "tests/support/harness.h"

/// The server library's entry point with `limits`, run in a child of the
/// test (fork, no exec) on a pseudo-terminal in the current directory, as
/// ServerProcess runs the program; `before` runs in the child first.
class LimitedServer : public PtyProcess {
 public:
  explicit LimitedServer(const Limits& limits, std::function<void()> before = {});
};

/// A record with exactly these fields, each NUL-padded within its width.
Request makeRequest(std::string_view fifo, int32_t pid, std::string_view command,
                    std::string_view text = {});

/// Sends "ping" from `client` and waits for its answer. Since the server
/// handles requests strictly in order, an answer means that every request
/// written before it has been handled. Fails the test when none comes.
void syncWith(RawClient& client, std::chrono::milliseconds timeout = 10s);

/// Sends SIGSTOP to `server` and waits until it has stopped, so that what is
/// written next waits in its FIFO; a stop takes effect only when the process
/// runs, and a read under way may still take what comes first. Fails the test
/// when it does not stop.
void stopServer(PtyProcess& server);

/// How many bytes wait unread in the server FIFO; 0 when it cannot be told.
size_t queuedInServerFifo();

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

/// Whether process `pid` has a descriptor open on the file at `path`.
bool holdsOpen(pid_t pid, const std::string& path);

/// The children of process `pid`, from /proc.
std::vector<pid_t> childrenOf(pid_t pid);

/// The signals that process `pid` ignores, as a bit mask (bit n-1 for signal
/// n), from /proc; nullopt when it cannot be read.
std::optional<uint64_t> ignoredSignals(pid_t pid);
