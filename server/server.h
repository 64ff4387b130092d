// The request loop: reads requests from the server FIFO, many at a time, and
// acts on each in turn, until a "shutdown" request or a termination signal.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "common/fd.h"
#include "protocol/protocol.h"
#include "server/answer.h"
#include "server/limits.h"
#include "server/process.h"
#include "server/registry.h"
#include "server/request.h"

/// How many records one read of the server FIFO may take: as many as fit in
/// 64 KiB, so that a read of a stream of whole records never ends inside one.
inline constexpr size_t kReadRecords = 65536 / sizeof(Request);

/// How the request loop ended. Either way the clients are still to be
/// signalled (signalClients).
enum class LoopEnd {
  ShutDown,    ///< a "shutdown" request or a termination signal
  ReadFailed,  ///< the server FIFO could not be read; a diagnostic has said why
};

/// The request loop and all that it keeps: the FIFO, the registry, the window.
class Server {
 public:
  /// Serves the server FIFO `fifo`, open for reading and writing,
  /// non-blocking, waiting within `limits`.
  Server(Fd fifo, const Limits& limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the FIFO again for the loop's wait: call it once, before run().
  /// Returns false with errno set.
  bool openWaits();
  /// Takes the descriptor kept in reserve for answers, and makes sure that
  /// the descriptor limit leaves what a register needs besides, and `later`
  /// more that will be opened before run(). Nothing when it does; otherwise
  /// the limit that serving clients would take.
  std::optional<rlim_t> descriptorsShort(int later);
  /// Serves requests until a "shutdown" request or a termination signal has been
  /// handled, or the FIFO cannot be read.
  LoopEnd run();
  /// Sends SIGUSR1 to every registered client, as the server ends.
  void signalClients();

 private:
  /// One command word and the handler that acts on it.
  struct Command {
    std::string_view word;
    void (Server::*handle)(const Incoming& request);
  };
  /// Every command word that the server acts on; it ignores any other.
  static const Command kCommands[];
  /// The next record of the stream, valid until the next call; nullptr on a
  /// termination signal or a failed read.
  const Request* nextRecord();
  /// Reads more of the stream into window_. Returns false on a termination signal
  /// or a failed read.
  bool readMore();
  /// Runs the handler of the request's command word, if it has one.
  void handle(const Incoming& request);
  void onRegister(const Incoming& request);  ///< adds a free name; answers with the status
  void onPing(const Incoming& request);      ///< answers with a greeting for the FIFO's user
  void onList(const Incoming& request);      ///< prints the user count and every user
  void onSend(const Incoming& request);      ///< prints "funciona!" and the text
  void onVerifica(const Incoming& request);  ///< runs the word check on the text
  void onLeaving(const Incoming& request);   ///< removes the user of the request's FIFO
  void onShutdown(const Incoming& request);  ///< shuts the server down, for a "shutdown"
  /// Says that the server shuts down, and ends the loop.
  void shutDown();
  /// Sends `reply` to `to`, with a diagnostic when it was dropped.
  void answer(const ClientFifo& to, const Reply& reply);
  /// Registers `name` for `from`, or says why not; answers either way.
  void registerName(std::string_view name, const ClientFifo& from);
  /// Finds the process that registers from `from`, freeing the users of that
  /// FIFO when their process no longer has the pid; `*known` says whether
  /// that process has users already. False, with the register refused, when
  /// no process of the server's user has it.
  bool admit(const ClientFifo& from, ProcessMark* process, Fd* pidfd, bool* known);
  /// Whether `name` can go to the newcomer from `from`: it is free, or its
  /// holder's process has ended, and then every name of that process is freed.
  bool takeName(std::string_view name, const ClientFifo& from);
  /// Whether `from`'s process, which `pidfd` names when valid, holds open
  /// the FIFO `fifo` (the file `file`), which the server has opened for its
  /// answer, or else why not, said as a refusal of the register through it.
  bool heldByItsProcess(const ClientFifo& from, const Fd& pidfd, const Fd& fifo,
                        const FifoFile& file);
  Holding awaitHolding(const ClientFifo& from, const Fd& pidfd, const Fd& fifo,
                       const FifoFile& file);
  /// Says why the register from `from` is refused and answers it with a
  /// status that is neither added nor taken, on which the client ends;
  /// through `opened`, when the server has opened its FIFO already.
  [[gnu::format(printf, 4, 5)]] void refuseRegister(const ClientFifo& from, const Fd* opened,
                                                    const char* format, ...);

  const Limits limits_;
  const pid_t self_ = ::getpid();
  const uid_t uid_ = ::getuid();  ///< the only user whose processes may register
  /// Asked at start-up, while descriptors are plenty, as is the limit below.
  const Kernel kernel_ = detectKernel();
  const size_t pidfdsToHold_;  ///< how many pidfds the registry may hold
  Answers answers_{kernel_, limits_.answer};
  Fd fifo_;
  Fd sleeper_;  ///< the same FIFO, blocking, for the read that waits for a request
  Registry registry_;
  RequestWindow window_{kReadRecords};
  size_t lastRead_ = 0;  ///< bytes that the last read brought
  bool shuttingDown_ = false;
};

/// Prints one line per user, in registration order.
void listusers(const Registry& registry);

/// Sends SIGUSR1 once to each process with registered users, in no
/// particular order, while it is still the process that registered them and
/// of the same user, looked at as `kernel` allows. Any other is left alone,
/// with a line on standard error when its pid now names a later process or
/// a thread, or it runs as another user. The FIFO of one that has ended is
/// removed as removeEndedFifo does, for the server's user `owner`.
void desligarClientes(const Registry& registry, const Kernel& kernel, uid_t owner);
