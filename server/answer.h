// Delivering an answer into a client's FIFO.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fd.h"
#include "protocol/protocol.h"
#include "server/process.h"
#include "server/request.h"

/// What became of an answer, or of the open for it.
enum class Delivery {
  Opened,   ///< from open(): the FIFO is open for the answer, which is left to write
  Sent,     ///< written whole into the client's FIFO
  Gone,     ///< no file of that name: the client has ended, which needs no word
  Dropped,  ///< not delivered, for the reason put in the Drop
  Unread,   ///< dropped at once, without a word: the client did not open its
            ///< FIFO in time for an earlier answer, and has not been seen reading since
};

/// Why an answer was dropped: a fixed text and, when a call failed, its
/// errno (0 otherwise). Nothing is allocated to say it.
struct Drop {
  const char* reason = "";
  int error = 0;
};

/// A watch on a FIFO for its opens, its readers' closes and the changes of
/// its name, as an inotify descriptor to poll.
class FifoWatch {
 public:
  /// Watches the file at `path`, following a symbolic link only with
  /// `follow`; not valid() when it cannot, with errno set.
  FifoWatch(const char* path, bool follow);
  bool valid() const { return inotify_.valid(); }
  int fd() const { return inotify_.get(); }
  /// Whether the file that `fd` has open is the one watched.
  bool watches(const Fd& fd);
  /// What came since the last call, as inotify mask bits.
  uint32_t take();

 private:
  Fd inotify_;
  int wd_ = -1;
};

/// Answers to clients: opens their FIFOs and writes the answers, keeps a
/// descriptor in reserve so that an answer can be given when every other is
/// taken, and remembers the clients that did not take an answer in time.
class Answers {
 public:
  /// Waits `bound` at most for a reader; looks at processes as `kernel` allows.
  Answers(const Kernel& kernel, std::chrono::milliseconds bound);

  /// Takes the descriptor kept in reserve. Returns false with errno set.
  bool reserve();

  /// Opens the FIFO `to` in the current directory, never following a link
  /// and never creating it, into `*fd` for a write that never waits: Opened,
  /// once a reader has it open within the bound. The wait ends as soon as
  /// `to.pid`'s process has ended (where the kernel has pidfds) or a
  /// termination signal has come: Dropped, saying which. A client whose wait
  /// ran out is not waited for again, Unread, until a reader has its FIFO
  /// open at the moment of an answer, or another process has its pid.
  /// `process`, when given and valid, is a pidfd of `to.pid`'s process.
  Delivery open(const ClientFifo& to, Fd* fd, Drop* drop, const Fd* process = nullptr);

  /// Writes `reply` whole, in one write, into `fd` as open() left it. Sent or Dropped.
  static Delivery write(const Fd& fd, const Reply& reply, Drop* drop);

  /// open(), then write().
  Delivery send(const ClientFifo& to, const Reply& reply, Drop* drop);

 private:
  int openFifo(const char* path, int flags);
  Delivery awaitReader(const ClientFifo& to, Fd* fd, Drop* drop, const Fd* process);
  /// Waits on the FIFO that `fifo` has open; `*renamed` when the name now
  /// stands for another file, to wait on afresh.
  Delivery awaitReaderOn(const ClientFifo& to, const Fd& fifo, FifoWatch& watch,
                         const Fd& process, std::chrono::steady_clock::time_point deadline,
                         Drop* drop, bool* renamed);
  void noteUnread(const ClientFifo& to);
  bool stillUnread(const ClientFifo& to);
  void forget(std::string_view name);

  const Kernel& kernel_;
  const std::chrono::milliseconds bound_;
  const std::string noReader_;  ///< the reason of a drop at the bound
  Fd reserve_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  /// By FIFO name: the key of the process that did not open it in time.
  std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> unread_;
};

/// Says on standard error why the answer to `to` was dropped, as "dropped
/// the answer to QZcliente_N: why".
void sayDropped(const ClientFifo& to, const Drop& drop);
