// Test support for the client program: the real client on a pseudo-terminal,
// what a test checks in the directory afterwards, and a stand-in checker.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/session.h"
#include "common/fd.h"
#include "tests/support/harness.h"

inline constexpr char kNamePrompt[] = "Nome de Utilizador: ";
inline constexpr char kRegistered[] = "[CLIENT] Cliente registado no servidor!\n";
inline constexpr char kLeaving[] = "[CLIENT] Avisar servidor para me remover\n[CLIENT] A sair!\n";
inline constexpr char kCloseapp[] = "[CLIENT] Vou sair a pedido do SERVIDOR!\n";
inline constexpr char kServerGone[] = "[ERROR] O servidor terminou sem avisar! A sair...\n";

/// The real client on a pty in the current directory.
class ClientProcess : public PtyProcess {
 public:
  explicit ClientProcess(Options options = {}, const std::vector<std::string>& arguments = {});
  /// Runs `shellCommand` with /bin/sh first and then execs the client in the
  /// same process, so the command knows the client's pid as $$ (to make a
  /// file named after it, for instance) before the client starts.
  static ClientProcess after(const std::string& shellCommand, Options options = {});
  /// Runs the client under `script`, a /bin/sh script in which "$0" is the
  /// client: pid() is then the shell's.
  static ClientProcess under(const std::string& script, Options options = {});

  std::string fifo() const { return clientFifoName(pid()); }
  /// The greeting the server sends this client for `name`.
  std::string greeting(std::string_view name) const;

  /// Waits for the name prompt (after `from`), types `name` and a newline,
  /// and waits for the registration to be confirmed and the command prompt.
  ::testing::AssertionResult registerAs(std::string_view name, size_t from = 0);
  /// Types `line` and a newline and waits for the next command prompt.
  /// Returns what the client printed in between, the prompt included.
  std::string command(std::string_view line);

 private:
  ClientProcess(const std::vector<std::string>& argv, Options options)
      : PtyProcess(argv, std::move(options)) {}
};

/// The client's own code (runClient) with `limits` in place of the
/// program's, for PtyProcess::Options::run.
std::function<int()> clientWith(ClientLimits limits);

/// Waits until `condition()` is true or the timeout passes, reading the
/// terminals of `readers` meanwhile (a program whose terminal is full cannot
/// go on). Returns the last value.
bool waitReading(const std::vector<PtyProcess*>& readers, const std::function<bool()>& condition,
                 std::chrono::milliseconds timeout);

/// Waits, reading the terminals of `readers` meanwhile, for `process` to
/// end; returns its exit status as PtyProcess::waitExit does.
std::optional<int> waitExitReading(PtyProcess& process, const std::vector<PtyProcess*>& readers,
                                   std::chrono::milliseconds timeout);

/// Stands where the server would: makes "QZservidor" and holds it open for
/// reading, so that a client starts and writes its requests into it, and
/// answers only when the test says so. The destructor removes the FIFO.
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// The next whole request, or nothing when none comes within `timeout`.
  std::optional<Request> next(std::chrono::milliseconds timeout = 5s);
  /// Writes the first `bytes` of `reply`, in one write, to the FIFO of the
  /// client that sent `request`, which must be waiting for it.
  ::testing::AssertionResult answer(const Request& request, const Reply& reply,
                                    size_t bytes = sizeof(Reply));

 private:
  Fd fifo_;
};

/// A reply with this status and message, the rest zero.
Reply makeReply(int32_t status, std::string_view message = {});

/// How many bytes typed to process `pid` wait unread on its standard input,
/// those that the terminal has not yet passed on included, or nothing when
/// that cannot be told.
std::optional<int> unreadInput(pid_t pid);

/// The names of the files in the current directory that begin with "QZ", sorted.
std::vector<std::string> qzFiles();

/// Runs a fresh client against `server`: it registers, pings, gets its
/// greeting and leaves with "sair", ending with status 0 and no FIFO left.
::testing::AssertionResult servesAClient(PtyProcess& server);

/// Writes an executable "./verificador" shell script with `body`.
void writeStubChecker(std::string_view body);

/// The body of a checker that reads its word, writes its pid into "pid" and
/// sleeps for 30 s in its own process (exec), so that ending it ends all of
/// it. With `deaf`, it ignores SIGTERM.
std::string sleepingChecker(bool deaf);

/// The pid that the sleeping checker wrote, once it has (within 5 s); 0 when
/// it did not.
pid_t checkerPid();

/// Whether process `pid` has gone, reaped, within 5 s.
bool processGone(pid_t pid);
