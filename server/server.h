// The request loop: reads requests from the server FIFO one at a time and
// acts on each, until a "shutdown" request or a stop signal.
#pragma once

#include <unistd.h>

#include <csignal>
#include <string_view>

#include "common/fd.h"
#include "protocol/protocol.h"
#include "server/registry.h"
#include "server/request.h"

/// Set by SIGINT, SIGTERM and SIGHUP: shut down as "shutdown" does.
extern volatile sig_atomic_t stopRequested;

/// Async-signal-safe: wakes the request loop if it sleeps waiting for a
/// request, so that it sees stopRequested. Keeps errno.
void wakeServer() noexcept;

class Server {
 public:
  /// Serves the server FIFO `fifo`, open for reading and writing, non-blocking.
  explicit Server(Fd fifo) : fifo_(std::move(fifo)) {}
  ~Server();  ///< stops wakeServer's writes before the descriptors close
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Serves requests until a "shutdown" request or a stop signal has been
  /// handled, signalling every registered client on the way out.
  void run();

 private:
  bool openWaits();
  bool nextRequest(size_t* got);
  void realign(size_t* got);
  void handle(const Incoming& request);
  void onRegister(const Incoming& request);
  void onPing(const Incoming& request);
  void onList();
  void onSend(const Incoming& request);
  void onLeaving(const Incoming& request);
  void onShutdown();
  void answer(std::string_view fifo);

  const pid_t self_ = ::getpid();
  Fd fifo_;
  Fd sleeper_;  ///< the same FIFO, blocking, for the read that waits for a request
  Fd waker_;    ///< the same FIFO, for wakeServer's write
  Registry registry_;
  Request request_{};
  Reply reply_{};
  bool shuttingDown_ = false;
};

/// Prints one line per user, in registration order.
void listusers(const Registry& registry);

/// Sends SIGUSR1 to every registered client that is still the process that
/// registered; a process that has ended, or a later one with its pid, is left
/// alone.
void desligarClientes(const Registry& registry);
