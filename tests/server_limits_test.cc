// The server under the machine's limits and at odd moments: system calls
// cut short by signals, few descriptors, little memory, and its end, when
// its FIFO goes before any client hears of it.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

// Registers 12 fresh clients, each with a ping, a "list" and a "leaving"
// after, and expects every one added and greeted.
void registerTwelve(PtyProcess& server) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    RawClient client;
    const std::string name = "u" + std::to_string(i);
    const auto reply = client.ask(CMD_REGISTER, name + "\n", 30s);
    ASSERT_TRUE(reply) << server.errors();
    EXPECT_EQ(reply->status, REG_ADDED) << server.errors();
    const auto greeting = client.ask(CMD_PING, {}, 30s);
    ASSERT_TRUE(greeting) << server.errors();
    EXPECT_EQ(std::string(greeting->message), "[SV] Olá " + name + " (" + client.fifo() + ")\n");
    client.send(CMD_LIST);
    client.send(CMD_LEAVING);
    syncWith(client, 30s);  // before it is killed: it leaves as a client does
  }
}

// ---------------------------------------------------------------- interrupted calls

// Whether strace can trace a program here and make its calls fail at will.
bool straceInjects() {
  return std::system(
             "strace -f -qq -o /dev/null -e inject=poll:error=EINTR:when=1 "
             "/bin/sh -c : > /dev/null 2>&1") == 0;
}

// Every second poll and ppoll of the server fails with EINTR, as if a
// signal's handler had run: each is made again, and every client is served.
TEST(Interrupted, CallsThatFailWithEintrAreMadeAgain) {
  if (!straceInjects())
    GTEST_SKIP() << "strace cannot trace programs here (no ptrace, or no strace)";
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null");
  // LeakSanitizer, where the server has it, cannot work under ptrace.
  ServerProcess server = ServerProcess::after(
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" && "
      "exec strace -f -qq -o /dev/null -e inject=poll,ppoll:error=EINTR:when=2+2 \"$0\"");
  registerTwelve(server);
  RawClient alice;
  alice.send(CMD_VERIFICA, "casa");
  syncWith(alice, 30s);
  EXPECT_EQ(server.errors(), "");
  alice.send(CMD_SHUTDOWN);
  EXPECT_EQ(server.waitExit(30s), 0) << server.errors();
}

// Signals that change nothing, a storm of them, and the server stopped and
// continued again and again meanwhile: every client is served.
TEST(Interrupted, ClientsAreServedUnderAStormOfSignals) {
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null");
  ServerProcess server;
  RawClient alice;
  // After a word check the server handles SIGCHLD, which then cuts calls short.
  alice.send(CMD_VERIFICA, "casa");
  syncWith(alice);
  const pid_t target = server.pid();
  {
    const Child storm([target] {
      for (unsigned n = 0;; ++n) {
        (void)::kill(target, SIGCHLD);
        (void)::kill(target, SIGCONT);
        if (n % 64 == 0) {
          (void)::kill(target, SIGSTOP);
          (void)::kill(target, SIGCONT);
        }
      }
    });
    registerTwelve(server);
  }
  server.signal(SIGCONT);  // the storm may have ended between a stop and its continue
  syncWith(alice);
  EXPECT_EQ(server.errors(), "");
}

// ---------------------------------------------------------------- descriptors

// Below what serving a client takes the server does not start: it says how
// many descriptors it needs, and with that many it serves.
TEST(FewDescriptors, BelowWhatServingTakesTheServerSaysWhatItNeeds) {
  const std::regex said(
      "server: a limit of ([0-9]+) open files is too low to serve clients: ([0-9]+) are needed; "
      "raise it \\(ulimit -n\\)\n");
  for (const int limit : {6, 8}) {
    SCOPED_TRACE(limit);
    ScopedTempDir dir;
    std::string needed;
    {
      PtyProcess refused({"/bin/sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\"",
                          QZ_SERVER_BIN});
      EXPECT_EQ(refused.waitExit(), 1);
      EXPECT_EQ(refused.output(), "");
      const std::string errors = refused.errors();
      std::smatch match;
      ASSERT_TRUE(std::regex_match(errors, match, said)) << errors;
      EXPECT_EQ(match[1], std::to_string(limit));
      needed = match[2];
    }
    EXPECT_EQ(qzFiles(), std::vector<std::string>{}) << "its FIFO is removed";
    ServerProcess server = ServerProcess::after("ulimit -n " + needed);
    EXPECT_TRUE(servesAClient(server));
  }
}

// The server raises its soft limit to the hard one; the checker that it
// starts gets the limit that the server was started with.
TEST(FewDescriptors, TheSoftLimitIsRaisedAndTheCheckerGetsTheOriginal) {
  struct rlimit ours = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  if (ours.rlim_max <= 100) GTEST_SKIP() << "a hard limit of 100 descriptors or less";
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null; ulimit -Sn > soft; ulimit -Hn > hard");
  ServerProcess server = ServerProcess::after("ulimit -S -n 100");
  const auto limitOfServer = [&] {
    struct rlimit limit = {};
    EXPECT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
    return limit;
  };
  EXPECT_EQ(limitOfServer().rlim_cur, ours.rlim_max);
  RawClient alice;
  alice.send(CMD_VERIFICA, "casa");
  syncWith(alice);
  EXPECT_EQ(readFile("soft"), "100\n");
  EXPECT_EQ(readFile("hard"), std::to_string(ours.rlim_max) + "\n");
  EXPECT_EQ(limitOfServer().rlim_cur, ours.rlim_max) << "raised again after the start";
  EXPECT_EQ(server.errors(), "");
}

// ---------------------------------------------------------------- memory

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The server's address space in bytes, from /proc.
std::optional<rlim_t> addressSpace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string label;
  while (status >> label) {
    rlim_t kib = 0;
    if (label == "VmSize:" && status >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// A register that the memory left cannot store is refused, with an answer
// and one line; the server serves on, and registers again once memory is back.
TEST(LittleMemory, ARegisterThatCannotBeStoredIsRefusedAndTheServerServesOn) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer's own reservations take more address space than any limit";
  }
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  const auto size = addressSpace(server.pid());
  ASSERT_TRUE(size);
  // A little more than it takes now: a few thousand names.
  struct rlimit tight = {*size + (rlim_t{2} << 20), RLIM_INFINITY};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
  std::optional<Reply> refused;
  for (int i = 0; i < 200000 && !refused; ++i) {
    const auto reply = alice.ask(CMD_REGISTER, std::string(90, 'n') + std::to_string(i) + "\n");
    ASSERT_TRUE(reply) << i << ": " << server.errors();
    if (reply->status != REG_ADDED) refused = reply;
    if (i % 32 == 0) (void)server.output();  // its terminal never fills
  }
  ASSERT_TRUE(refused) << "memory never ran out";
  EXPECT_EQ(refused->status, REG_REFUSED);
  const std::string errors = server.errors();
  EXPECT_TRUE(
      errors.starts_with("server: refused register from " + alice.fifo() + ": out of memory"))
      << errors;
  EXPECT_EQ(occurrences(errors, "\n"), 1U) << errors;
  const struct rlimit loose = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_AS, &loose, nullptr), 0) << std::strerror(errno);
  const auto again = alice.ask(CMD_REGISTER, "bruno\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, REG_ADDED);
  EXPECT_TRUE(servesAClient(server));
}

// ---------------------------------------------------------------- the end

// The server FIFO is removed before the first client is signalled: a client
// that hears of the end never finds a server FIFO that no server reads.
TEST(TheEnd, TheServerFifoIsGoneBeforeAnyClientIsSignalled) {
  ScopedTempDir dir;
  ServerProcess server;
  Fd seenRead, seenWrite;
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    seenRead.reset(ends[0]);
    seenWrite.reset(ends[1]);
  }
  static int tell = -1;
  tell = seenWrite.get();
  const Child client([] {
    int held = -1;
    if (makeAndHoldOwnFifo(&held) != 0) ::_exit(2);
    struct sigaction onUsr1 = {};
    onUsr1.sa_handler = [](int) {
      const char seen = ::access(SERVER_FIFO, F_OK) == 0 ? 'f' : '-';
      (void)!::write(tell, &seen, 1);
      ::_exit(0);
    };
    (void)::sigaction(SIGUSR1, &onUsr1, nullptr);
    (void)!::write(tell, "r", 1);
    for (;;) ::pause();
  });
  seenWrite.reset();
  char seen = 0;
  ASSERT_EQ(readSome(seenRead.get(), &seen, 1), 1);
  ASSERT_EQ(seen, 'r');
  const std::string fifo = clientFifoName(client.pid());
  FifoReader answers(fifo);
  RawClient alice;
  alice.send(makeRequest(fifo, client.pid(), CMD_REGISTER, "ana\n"));
  syncWith(alice);
  alice.send(CMD_SHUTDOWN);
  EXPECT_EQ(server.waitExit(), 0);
  ASSERT_EQ(readSome(seenRead.get(), &seen, 1), 1) << "the client was not signalled";
  EXPECT_EQ(seen, '-') << "the server FIFO was still there";
  (void)::unlink(fifo.c_str());
}

}  // namespace
