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

/// How the request loop ended; either way the clients are still to be signalled.
enum class LoopEnd {
  ShutDown,    ///< a "shutdown" request or a termination signal
  ReadFailed,  ///< the server FIFO could not be read; a diagnostic has said why
};

/// The request loop and all that it keeps: the FIFO, the registry, the window.
class Server {
 public:
  /// Serves `fifo`, the server FIFO open for reading and writing, non-blocking.
  Server(Fd fifo, const Limits& limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Opens the FIFO again for the loop's wait; call it once, before run().
  /// False with errno set.
  bool openWaits();
  /// Takes the descriptor kept in reserve for answers, and makes sure that
  /// the limit leaves what a register takes and `later` more besides: nothing
  /// when it does, otherwise the limit that serving would need.
  std::optional<rlim_t> descriptorsShort(int later);
  LoopEnd run();
  /// Sends SIGUSR1 to every registered client, as the server ends.
  void signalClients();

 private:
  struct Command {
    std::string_view word;
    void (Server::*handle)(const Incoming& request);
  };
  /// Every command word that the server acts on; it ignores any other.
  static const Command kCommands[];

  /// The next record of the stream, valid until the next call; nullptr on a
  /// termination signal or a failed read.
  const Request* nextRecord();
  bool readMore();
  void handle(const Incoming& request);
  void onRegister(const Incoming& request);
  void onPing(const Incoming& request);
  void onList(const Incoming& request);
  void onSend(const Incoming& request);
  void onVerifica(const Incoming& request);
  void onLeaving(const Incoming& request);
  void onShutdown(const Incoming& request);
  void shutDown();
  void answer(const ClientFifo& to, const Reply& reply);

  // The steps of a register, each of which answers a refusal itself.
  void registerName(std::string_view name, const ClientFifo& from);
  /// The process that registers from `from`, of the server's user; `*known`
  /// when it has users already. The users of that FIFO whose process has
  /// gone are freed first.
  bool admit(const ClientFifo& from, ProcessMark* process, Fd* pidfd, bool* known);
  Look lookAgainAtUsersOf(const ClientFifo& from, ProcessMark* process, Fd* pidfd, bool* known);
  /// Whether `name` is free for `from`, or its holder's process has ended,
  /// whose names are then freed.
  bool takeName(std::string_view name, const ClientFifo& from);
  bool openForAnswer(const ClientFifo& from, const Fd& pidfd, Fd* fifo);
  /// Whether `from`'s process holds open the FIFO `fifo` (the file `file`),
  /// which the server has opened for the answer.
  bool heldByItsProcess(const ClientFifo& from, const Fd& pidfd, const Fd& fifo,
                        const FifoFile& file);
  Holding awaitHolding(const ClientFifo& from, const Fd& pidfd, const Fd& fifo,
                       const FifoFile& file);
  /// Adds the user and answers; records `file` for the FIFO when given.
  void add(std::string_view name, const ClientFifo& from, const ProcessMark& process, Fd pidfd,
           const Fd& fifo, const FifoFile* file);
  /// Says why, and answers with a status that is neither added nor taken,
  /// on which the client ends; through `opened` when the FIFO is open.
  [[gnu::format(printf, 4, 5)]] void refuseRegister(const ClientFifo& from, const Fd* opened,
                                                    const char* format, ...);

  const Limits limits_;
  const pid_t self_ = ::getpid();
  const uid_t uid_ = ::getuid();  ///< the only user whose processes may register
  /// How many pidfds the registry may hold, as the limit at start-up allows.
  const size_t pidfdsToHold_;
  Answers answers_{limits_.answer};
  Fd fifo_;
  Fd sleeper_;  ///< the same FIFO, blocking, for readWhenIdle
  Registry registry_;
  RequestWindow window_{kReadRecords};
  size_t lastRead_ = 0;
  bool shuttingDown_ = false;
};

/// Prints one line per user, in registration order.
void listusers(const Registry& registry);

/// Sends SIGUSR1 once to each process with registered users while it is
/// still the process that registered them, of the same user; says on
/// standard error why any other is left alone, and removes the FIFO of one
/// that has ended as removeEndedFifo does, for the server's user `owner`.
void desligarClientes(const Registry& registry, uid_t owner);
