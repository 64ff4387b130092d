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
  Opened,   ///< from open(): only the write is left
  Sent,     ///< written whole
  Gone,     ///< no file of that name: the client has ended, which needs no word
  Dropped,  ///< not delivered, for the reason in the Drop
  Unread,   ///< dropped without a word: the client did not read an earlier
            ///< answer in time, and has not been seen reading since
};

/// Why an answer was dropped: a fixed text, and errno when a call failed.
struct Drop {
  const char* reason = "";
  int error = 0;
};

/// An inotify watch on a FIFO for its opens, its readers' closes and the
/// changes of its name.
class FifoWatch {
 public:
  /// Not valid() when it cannot watch `path`, with errno set.
  FifoWatch(const char* path, bool followLink);
  bool valid() const { return inotify_.valid(); }
  int fd() const { return inotify_.get(); }
  /// Whether `fd` has the very file watched open.
  bool watches(const Fd& fd);
  /// The inotify mask bits of what came since the last call.
  uint32_t take();

 private:
  Fd inotify_;
  int wd_ = -1;
};

/// Answers to clients, with a descriptor in reserve for when every other is
/// taken, and a memory of the clients that did not read an answer in time.
class Answers {
 public:
  /// Waits for a reader for `bound` at most.
  explicit Answers(std::chrono::milliseconds bound);

  /// Takes the descriptor kept in reserve. False with errno set.
  bool reserve();

  /// Opens the FIFO `to` for an answer, never following a link nor creating
  /// a file, into `*fd`, non-blocking: Opened once a reader has it open,
  /// within the bound. The wait ends as soon as the client's process ends
  /// (watched through `process`, a pidfd of it, when given) or a termination
  /// signal comes: Dropped. A client whose wait ran out is Unread until a
  /// reader has its FIFO open when an answer is due, or another process has
  /// its pid.
  Delivery open(const ClientFifo& to, Fd* fd, Drop* drop, const Fd* process = nullptr);

  /// One write of the whole reply into `fd` as open() left it: Sent or Dropped.
  static Delivery write(const Fd& fd, const Reply& reply, Drop* drop);

  Delivery send(const ClientFifo& to, const Reply& reply, Drop* drop);  ///< open(), write()

 private:
  int openFifo(const char* path, int flags);
  Delivery awaitReader(const ClientFifo& to, Fd* fd, Drop* drop, const Fd* process);
  /// `*renamed` when the name now stands for another file, to wait on afresh.
  Delivery awaitReaderOn(const ClientFifo& to, const Fd& fifo, FifoWatch& watch, const Fd& process,
                         std::chrono::steady_clock::time_point deadline, Drop* drop, bool* renamed);
  bool stillUnread(const ClientFifo& to);
  void noteUnread(const ClientFifo& to);
  void forget(std::string_view name);

  const std::chrono::milliseconds bound_;
  const std::string noReader_;
  Fd reserve_;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  /// By FIFO name: the start time of the process that did not read in time.
  std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> unread_;
};

/// Says "dropped the answer to QZcliente_N: why" on standard error.
void sayDropped(const ClientFifo& to, const Drop& drop);
