// Delivering an answer into a client's FIFO.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/fd.h"
#include "protocol/protocol.h"
#include "server/process.h"
#include "server/request.h"

/// How long the server waits for a live client to open its FIFO for an
/// answer. A client that was killed after its request never opens it; the
/// wait ends as soon as its process is seen to have ended, and past this
/// bound in any case: the answer is dropped and the server serves the next
/// request.
inline constexpr int kAnswerWaitSeconds = 3;

/// How often, while it waits for a reader, the server looks whether the
/// client's process has ended or a stop signal has come.
inline constexpr int kAnswerRecheckMilliseconds = 10;

/// Installs the SIGALRM handler that paces the wait. Returns false with errno set.
bool installAnswerTimer();

/// What became of an answer, or of the open for it.
enum class Delivery {
  Sent,     ///< written whole into the client's FIFO; or, from open, ready to be written
  Gone,     ///< no file of that name: the client has ended, which needs no word
  Dropped,  ///< not delivered, for the reason put in the Drop
  Unread,   ///< dropped at once, without a word: the client did not open its
            ///< FIFO in time for an earlier answer, and has not been seen
            ///< reading it since
};

/// Why an answer was dropped: a fixed text and, when a call failed, its
/// errno (0 otherwise). Nothing is allocated to say it.
struct Drop {
  const char* reason = "";
  int error = 0;
};

/// Answers to clients: opens their FIFOs and writes the answers, keeps a
/// descriptor in reserve so that an answer can be given when every other is
/// taken, and remembers the clients that did not take an answer in time.
class Answers {
 public:
  /// Takes the descriptor kept in reserve. Returns false with errno set.
  bool reserve();

  /// Opens the FIFO `to` in the current directory for writing into `*fd`,
  /// and returns Sent once only the write is left. The file is opened
  /// without following a symbolic link, never created, and only when it is a
  /// FIFO that a reader opens within the bound. While no reader has it
  /// open, the wait ends as soon as `to.pid`'s process has ended, or a stop
  /// signal has set stopRequested: Dropped, saying which. A client whose
  /// wait ran out is not waited for again, Unread, until a reader has its
  /// FIFO open at the moment of an answer, or another process has its pid.
  Delivery open(const ClientFifo& to, Fd* fd, Drop* drop);

  /// Writes `reply` whole, in one write that never waits, into `fd` as
  /// open() left it. Sent or Dropped.
  static Delivery write(const Fd& fd, const Reply& reply, Drop* drop);

  /// open(), then write().
  Delivery send(const ClientFifo& to, const Reply& reply, Drop* drop);

 private:
  /// Opens `path` for an answer, with the descriptor in reserve when no
  /// other is left; `flags` besides O_WRONLY and the rest that every such
  /// open has.
  int openFifo(const char* path, int flags);
  /// Waits for a reader of `to`, which has none yet, in a blocking open.
  Delivery awaitReader(const ClientFifo& to, Fd* fd, Drop* drop);
  /// Whether `to`'s process is the very one that did not read in time.
  bool stillUnread(const ClientFifo& to);
  /// Forgets that the client of FIFO `name` did not read in time.
  void forget(std::string_view name);

  Fd reserve_;
  /// By FIFO name: the start time of the process that did not open its FIFO
  /// in time for an answer; one entry for each such client.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  std::unordered_map<std::string, uint64_t, NameHash, std::equal_to<>> unread_;
};

/// Says on standard error why the answer to `to` was dropped, as "dropped
/// the answer to QZcliente_N: why".
void sayDropped(const ClientFifo& to, const Drop& drop);
