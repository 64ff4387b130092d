// The server's console end to end: what clients send is shown there with
// nothing hidden or reordered while the registry keeps the exact bytes, a
// console that cannot be written is reported once without stopping the
// server, and a paused one holds nobody up and loses nothing it can keep.
#include "server/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

// A name and texts that a terminal would show reordered, hidden or on two
// lines, and a tab, which is shown as it is.
TEST(ConsoleText, ShowsInvisibleCharactersEscapedAndKeepsTheBytes) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  const std::string name = "ab\u202edc";  // "abcd" that shows as "abdc" reversed
  ASSERT_TRUE(client.registerAs(name));

  // The greeting comes from the registry, byte for byte.
  EXPECT_EQ(client.command("ping"), client.greeting(name) + "> ");
  client.command("list");
  EXPECT_TRUE(server.waitForOutput("Nome: ab\\u202edc, Fifo: " + client.fifo() + "\n"))
      << server.output();

  const struct {
    std::string_view text;
    std::string_view shown;
  } sends[] = {
      {"x\u2066y\u2069", "x\\u2066y\\u2069"},
      {"\ufeffzero\u200bwidth", "\\ufeffzero\\u200bwidth"},
      {"one\u2028two", "one\\u2028two"},
      {"a\tb", "a\tb"},
  };
  for (const auto& c : sends) {
    client.command("send " + std::string(c.text));
    EXPECT_TRUE(server.waitForOutput("funciona!\n" + std::string(c.shown) + "\n"))
        << "sent: " << c.shown << "\nserver: " << server.output();
  }

  for (const std::string_view raw : {"\u202e", "\u2066", "\ufeff", "\u200b", "\u2028"}) {
    EXPECT_EQ(server.output().find(raw), std::string::npos) << server.output();
  }
  EXPECT_EQ(server.errors(), "");
}

// The server's standard output on a device that takes nothing, or on a pipe
// whose reader has gone: one line on standard error, and the server goes on
// serving and still ends in order.
TEST(ConsoleFailure, IsReportedOnceAndTheServerServesOn) {
  const struct {
    const char* what;
    const char* redirect;  // where the shell sends the server's output
    bool pipe;             // a FIFO read by the test until the server has started
    const char* reason;
  } cases[] = {
      {"a full device", "/dev/full", false, "No space left on device"},
      {"a pipe whose reader has gone", "console", true, "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    std::optional<FifoReader> reader;
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(c.redirect, 0600), 0) << std::strerror(errno);
      reader.emplace(c.redirect);
    }
    PtyProcess server({"/bin/sh", "-c", std::string("exec \"$0\" > ") + c.redirect, QZ_SERVER_BIN});
    if (reader) {
      std::string seen;
      ASSERT_TRUE(waitUntil([&] {
        seen += reader->drain();
        return seen.find("[SERVER] Servidor Iniciado!\n") != std::string::npos;
      })) << seen;
      reader->close();
    }
    const std::string line =
        std::string("server: console: ") + c.reason + "; events are no longer shown\n";
    // A full device fails the first flush, of the start-up line.
    if (!c.pipe) {
      ASSERT_TRUE(server.waitForErrors(line)) << server.errors();
    }

    RawClient alice;
    auto reply = alice.ask(CMD_REGISTER, "ana\n");
    ASSERT_TRUE(reply) << server.errors();
    EXPECT_EQ(reply->status, REG_ADDED);
    EXPECT_TRUE(server.waitForErrors(line)) << server.errors();

    // More events after the report: still served, and not reported again.
    alice.send(CMD_LIST);
    alice.send(CMD_SEND, "olá");
    reply = alice.ask(CMD_PING);
    ASSERT_TRUE(reply) << server.errors();
    EXPECT_STREQ(reply->message, ("[SV] Olá ana (" + alice.fifo() + ")\n").c_str());
    syncWith(alice);

    server.signal(SIGTERM);
    EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
    EXPECT_EQ(server.waitExit(), 0);
    EXPECT_EQ(server.errors(), line);
    EXPECT_FALSE(exists(SERVER_FIFO));
  }
}

// The flags of process `pid`'s descriptor `fd`, from /proc; -1 when unknown.
long descriptorFlags(pid_t pid, int fd) {
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("flags:", 0) == 0) return std::stol(line.substr(6), nullptr, 8);
  }
  return -1;
}

// The text of the i-th "send" of a paused-console test: numbered, and long
// enough that a few hundred fill any terminal's buffers.
std::string numbered(int i) {
  char label[16];
  std::snprintf(label, sizeof label, "n%05d.", i);
  return label + std::string(1000, 'p');
}

// Writes the requests make(from) to make(to - 1) into the server FIFO,
// each waiting for room there for at most 10 s.
::testing::AssertionResult sendEach(int from, int to, const std::function<Request(int)>& make) {
  const Fd fifo(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fifo.valid()) return ::testing::AssertionFailure() << "open: " << std::strerror(errno);
  for (int i = from; i < to; ++i) {
    const Request request = make(i);
    const bool written = waitUntil(
        [&] { return ::write(fifo.get(), &request, sizeof request) == sizeof request; }, 10s);
    if (!written) return ::testing::AssertionFailure() << "no room for request " << i;
  }
  return ::testing::AssertionSuccess();
}

// Writes "send" requests with the texts numbered(from) to numbered(to - 1)
// from `client`.
::testing::AssertionResult sendNumbered(const RawClient& client, int from, int to) {
  return sendEach(from, to, [&](int i) { return client.request(CMD_SEND, numbered(i)); });
}

// A ping that claims `client`'s FIFO with a pid that does not own it, and
// the line that the server says on standard error for it.
Request forgedPing(const RawClient& client) { return makeRequest(client.fifo(), 1, CMD_PING); }
std::string forgedPingLine(const RawClient& client) {
  return "server: ignored ping from " + client.fifo() + ": pid 1 does not own that FIFO\n";
}

// The numbers of the numbered lines in `out`, in the order they stand there;
// a line that is not whole is not one of them.
std::vector<int> numbersIn(const std::string& out) {
  std::vector<int> numbers;
  for (size_t at = out.find("\nn"); at != std::string::npos; at = out.find("\nn", at + 1)) {
    const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
    int i = 0;
    if (std::sscanf(line.c_str(), "n%5d.", &i) == 1 && line == numbered(i)) numbers.push_back(i);
  }
  return numbers;
}

// What the server prints for a client that registers, pings and leaves,
// whose FIFO is `fifo`.
std::string probeLines(const std::string& fifo) {
  return "[SERVER] Novo utilizador adicionado!\n[SERVER] A responder ao Cliente " + fifo +
         "[SERVER] Cliente desligado...\n[SERVER] Cliente removido!\n";
}

// The end of a server's output, which is shown where a test fails.
std::string lastOf(const std::string& out) {
  return out.substr(out.size() - std::min<size_t>(out.size(), 300));
}

// A real client registers and is greeted, and leaves, without the test
// reading the server's terminal; its FIFO's name goes to `*fifo`.
::testing::AssertionResult servedWhileNobodyReads(const char* name, std::string* fifo = nullptr) {
  ClientProcess client;
  if (fifo != nullptr) *fifo = client.fifo();
  if (auto registered = client.registerAs(name); !registered) return registered;
  if (const std::string got = client.command("ping"); got != client.greeting(name) + "> ") {
    return ::testing::AssertionFailure() << "ping answered with: " << got;
  }
  client.typeLine("sair");
  if (client.waitExit() != 0) return ::testing::AssertionFailure() << client.output();
  return ::testing::AssertionSuccess();
}

// The test stops reading the server's terminal, as Ctrl-S stops a real one,
// where the server's standard error goes too: far more text than the
// terminal holds is printed, a word is checked, a forged ping is reported,
// and meanwhile clients are served. Then a termination signal; once the terminal is
// read again, every line comes out, once and in the order it was written,
// before the shut-down's, and the terminal's shared description was never
// made non-blocking.
TEST(ConsolePaused, ClientsAreServedAndEveryLineComesOutInOrder) {
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null\necho '[STUB] checked'");
  ServerProcess server = ServerProcess::onOneTerminal();
  RawClient alice;
  constexpr int kSends = 500;  // about 500 KB, less than the server keeps
  ASSERT_TRUE(sendNumbered(alice, 0, kSends / 2));
  // The checker's verdict and the diagnostic, too, come out in their places.
  // The server may not have read the sends yet: each waits for room.
  ASSERT_TRUE(sendEach(0, 1, [&](int) { return alice.request(CMD_VERIFICA, "w"); }));
  ASSERT_TRUE(sendEach(0, 1, [&](int) { return forgedPing(alice); }));
  ASSERT_TRUE(sendNumbered(alice, kSends / 2, kSends));
  syncWith(alice);
  ASSERT_TRUE(servedWhileNobodyReads("ana")) << lastOf(server.output());
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    EXPECT_EQ(descriptorFlags(server.pid(), fd) & O_NONBLOCK, 0) << "descriptor " << fd;
  }
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitExit(10s), 0) << lastOf(server.output());

  const std::string out = server.output();
  std::vector<int> expected;
  for (int i = 0; i < kSends; ++i) expected.push_back(i);
  EXPECT_EQ(numbersIn(out), expected);
  EXPECT_EQ(occurrences(out, "funciona!\n"), static_cast<size_t>(kSends));
  EXPECT_NE(out.find(numbered(kSends / 2 - 1) + "\n[SERVER] A verificar 'w'\n[STUB] checked\n" +
                     forgedPingLine(alice) + "funciona!\n" + numbered(kSends / 2) + "\n"),
            std::string::npos);
  EXPECT_EQ(occurrences(out, "server: "), 1U);
  EXPECT_EQ(occurrences(out, "[SERVER] Novo utilizador adicionado!\n"), 1U);
  EXPECT_TRUE(out.ends_with("[SERVER] O servidor vai desligar\n[SERVER] SERVIDOR DESLIGADO\n"))
      << lastOf(out);
  EXPECT_FALSE(exists(SERVER_FIFO));
}

// A termination signal during a word check while the terminal is paused ends the
// checker and shuts the server down at once: the checker's diagnostic
// waits in line with the rest, and is written out once the terminal is
// read again.
TEST(ConsolePaused, ATerminationSignalDuringAWordCheckShutsDown) {
  ScopedTempDir dir;
  writeStubChecker(sleepingChecker(false));
  ServerProcess server = ServerProcess::onOneTerminal();
  RawClient alice;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  constexpr int kSends = 300;  // more than any terminal holds
  ASSERT_TRUE(sendNumbered(alice, 0, kSends));
  ASSERT_TRUE(sendEach(0, 1, [&](int) { return alice.request(CMD_VERIFICA, "w"); }));
  const pid_t checker = checkerPid();
  ASSERT_GT(checker, 0);
  server.signal(SIGTERM);
  // Nobody reads the terminal meanwhile, unless to show a failure.
  EXPECT_TRUE(processGone(checker)) << lastOf(server.output());
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_TRUE(waitUntil([] { return !exists(SERVER_FIFO); }));
  ASSERT_EQ(server.waitExit(10s), 0) << lastOf(server.output());

  const std::string out = server.output();
  std::vector<int> expected;
  for (int i = 0; i < kSends; ++i) expected.push_back(i);
  EXPECT_EQ(numbersIn(out), expected);
  EXPECT_TRUE(out.ends_with(numbered(kSends - 1) +
                            "\n[SERVER] A verificar 'w'\n"
                            "server: word check: ./verificador ended for the shut-down\n"
                            "[SERVER] O servidor vai desligar\n[SERVER] SERVIDOR DESLIGADO\n"))
      << lastOf(out);
}

// A checker that writes far more than a paused terminal or pipe holds, on
// its standard output or its standard error, neither stops there nor holds
// the server: it ends while nobody reads, a client is served meanwhile, and
// once the output is read again the checker's text is there in its place.
TEST(ConsolePaused, ACheckerWritingToAPausedConsoleEndsAndItsTextIsKept) {
  const std::string lots(300'000, 'x');  // more than any terminal or pipe holds
  const struct {
    const char* what;
    const char* stream;  // where the checker writes
    bool ownErrorsPipe;  // the server's standard error is a pipe of its own
  } cases[] = {
      {"standard output, on the console's terminal", "1", false},
      {"standard error, on the console's terminal", "2", false},
      {"standard error, on a pipe of its own", "2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    writeStubChecker("cat > /dev/null\n{ head -c " + std::to_string(lots.size()) +
                     " /dev/zero | tr '\\0' x; echo; echo '[STUB] verdict'; } >&" + c.stream +
                     "\n: > done");
    std::optional<FifoReader> errors;
    if (c.ownErrorsPipe) {
      ASSERT_EQ(::mkfifo("errors", 0600), 0) << std::strerror(errno);
      errors.emplace("errors");
    }
    ServerProcess server =
        c.ownErrorsPipe ? ServerProcess::after("exec 2> errors") : ServerProcess::onOneTerminal();
    RawClient alice;
    alice.send(CMD_VERIFICA, "w");
    // Nobody reads the server's terminal or its standard error meanwhile.
    EXPECT_TRUE(waitUntil([] { return exists("done"); })) << "the checker did not end";
    syncWith(alice);
    const std::string text = lots + "\n[STUB] verdict\n";
    if (c.ownErrorsPipe) {
      std::string seen;
      EXPECT_TRUE(waitUntil([&] {
        seen += errors->drain();
        return seen.size() >= text.size();
      })) << seen.size();
      EXPECT_EQ(seen, text);
      EXPECT_TRUE(
          server.waitForOutput("[SERVER] A verificar 'w'\n[SERVER] A responder ao Cliente "))
          << lastOf(server.output());
    } else {
      EXPECT_TRUE(server.waitForOutput("[SERVER] A verificar 'w'\n" + text +
                                       "[SERVER] A responder ao Cliente "))
          << lastOf(server.output());
    }
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitExit(), 0);
  }
}

// A server that waits at exit for a console that does not take its text
// (a pipe that nobody reads) ends at the next termination signal: a second Ctrl-C
// after the one that shut it down, or the first after a "shutdown". What it
// could not show is counted on standard error.
TEST(ConsolePaused, ATerminationSignalEndsTheWaitAtExit) {
  const struct {
    const char* what;
    bool byRequest;  // shut down by a "shutdown" request, not by a signal
  } cases[] = {
      {"a second termination signal", false},
      {"a termination signal after a shutdown request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ASSERT_EQ(::mkfifo("console", 0600), 0) << std::strerror(errno);
    FifoReader reader("console");
    PtyProcess server({"/bin/sh", "-c", "exec \"$0\" > console", QZ_SERVER_BIN});
    std::string seen;
    ASSERT_TRUE(waitUntil([&] {
      seen += reader.drain();
      return seen.find("[SERVER] Servidor Iniciado!\n") != std::string::npos;
    })) << seen;
    // From here on nobody reads the console.
    RawClient alice;
    constexpr int kSends = 300;  // more than the pipe holds
    ASSERT_TRUE(sendNumbered(alice, 0, kSends));
    syncWith(alice);
    if (c.byRequest) {
      alice.send(CMD_SHUTDOWN);
    } else {
      server.signal(SIGTERM);
    }
    ASSERT_TRUE(waitUntil([] { return !exists(SERVER_FIFO); })) << server.errors();
    EXPECT_TRUE(server.running()) << "the server did not wait for its console";
    server.signal(SIGINT);
    EXPECT_EQ(server.waitExit(), 0) << "ended by signal " << server.termSignal();
    EXPECT_TRUE(server.errors().ends_with(
        " bytes of events not shown: a stop signal ended the wait for the console\n"))
        << server.errors();
  }
}

// Standard error on a pipe of its own that nobody reads, while standard
// output is read: far more diagnostics than the pipe holds wait in the
// server, which serves on, and come out whole once the pipe is read.
TEST(ConsolePaused, AStandardErrorThatNobodyReadsHoldsNobodyUp) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo("errors", 0600), 0) << std::strerror(errno);
  FifoReader errors("errors");
  ServerProcess server = ServerProcess::after("exec 2> errors");
  RawClient alice;
  constexpr int kForged = 2000;  // about 140 KB of diagnostics
  ASSERT_TRUE(sendEach(0, kForged, [&](int) { return forgedPing(alice); }));
  // The last of them may have just filled the FIFO; the ping that syncs is
  // written once the server has read them all.
  ASSERT_TRUE(waitUntil([] { return queuedInServerFifo() == 0; }))
      << queuedInServerFifo() << " bytes still queued";
  syncWith(alice);
  EXPECT_TRUE(servesAClient(server));
  EXPECT_EQ(descriptorFlags(server.pid(), STDERR_FILENO) & O_NONBLOCK, 0);

  const std::string line = forgedPingLine(alice);
  std::string seen;
  EXPECT_TRUE(waitUntil([&] {
    seen += errors.drain();
    return seen.size() >= kForged * line.size();
  })) << seen.size()
      << " bytes, ending: " << lastOf(seen);
  EXPECT_EQ(seen.size(), kForged * line.size());
  EXPECT_EQ(occurrences(seen, line), static_cast<size_t>(kForged));
  server.signal(SIGTERM);
  EXPECT_EQ(server.waitExit(), 0);
}

// Past what the server keeps, text is dropped and counted: once the terminal
// is read again, what was kept comes out in order, then one line on standard
// error gives the count, which with what came out makes up all there was.
TEST(ConsolePaused, TextPastTheBoundIsDroppedAndCounted) {
  ScopedTempDir dir;
  ServerProcess server;
  const size_t greeting = server.output().size();
  RawClient alice;
  const int sends = static_cast<int>(kConsoleKeptBytes / 1000) + 600;
  ASSERT_TRUE(sendNumbered(alice, 0, sends));
  syncWith(alice);
  std::string probe;
  ASSERT_TRUE(servedWhileNobodyReads("ana", &probe));
  // Read again: the kept text goes out, then the count.
  ASSERT_TRUE(server.waitForErrors(" bytes of events while it could not take them\n", 10s))
      << server.errors();
  size_t dropped = 0;
  ASSERT_EQ(std::sscanf(server.errors().c_str(), "server: console: dropped %zu bytes", &dropped), 1)
      << server.errors();
  EXPECT_EQ(occurrences(server.errors(), "\n"), 1U) << server.errors();
  // The console keeps up again: what comes now is shown as it comes.
  alice.send(CMD_SEND, numbered(sends));
  ASSERT_TRUE(server.waitForOutput(numbered(sends) + "\n")) << server.errors();

  const std::string out = server.output();
  const std::vector<int> seen = numbersIn(out);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen.back(), sends);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()) &&
              std::adjacent_find(seen.begin(), seen.end()) == seen.end());
  EXPECT_LT(seen.size(), static_cast<size_t>(sends));
  // Every byte printed after the greeting either came out or was counted.
  const std::string event = "funciona!\n" + numbered(0) + "\n";
  const size_t printed = static_cast<size_t>(sends + 1) * event.size() +
                         std::string("[SERVER] A responder ao Cliente " + alice.fifo()).size() +
                         probeLines(probe).size();
  EXPECT_EQ(out.size() - greeting + dropped, printed);
  EXPECT_TRUE(servesAClient(server));
}

}  // namespace
