// The server's word check: the checker "./verificador" run with the word on
// its standard input, the server's output as its own, and the server waiting
// for it. Most tests put a shell script in the checker's place that records
// what it was given.
#include "server/wordcheck.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

// A checker that records its arguments and the bytes it read, then says so
// on the server's output.
constexpr char kRecordingChecker[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$0\" \"$@\" > args\n"
    "cat > input\n"
    "echo '[STUB] checked'\n";

}  // namespace

// SIGINT, SIGTERM and SIGHUP during a word check end the checker at once,
// and then the server, as they do when it waits for a request. Ctrl-C
// typed at the server's terminal reaches the checker as well, which may
// then end by it before the server ends it.
TEST(WordCheck, TerminationSignalsEndTheCheckerAndThenTheServer) {
  constexpr int kCtrlC = 0;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, kCtrlC}) {
    SCOPED_TRACE(sig == kCtrlC ? "Ctrl-C" : strsignal(sig));
    ScopedTempDir dir;
    writeStubChecker(sleepingChecker(false));
    ServerProcess server;
    RawClient alice;
    ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
    alice.send(CMD_VERIFICA, "w");
    const pid_t checker = checkerPid();
    ASSERT_GT(checker, 0) << server.output() << server.errors();
    if (sig == kCtrlC) {
      server.type("\x03");
    } else {
      server.signal(sig);
    }
    // The checker would sleep for 30 s more.
    ASSERT_EQ(server.waitExit(5s), 0) << "ended by signal " << server.termSignal();
    EXPECT_TRUE(processGone(checker));
    EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
    const std::string ended = "server: word check: ./verificador ended for the shut-down\n";
    if (sig != kCtrlC || !server.errors().empty()) {  // else it ended by the Ctrl-C itself
      EXPECT_EQ(server.errors(), ended);
    }
    EXPECT_TRUE(server.output().ends_with(
        "[SERVER] O servidor vai desligar\n[SERVER] SERVIDOR DESLIGADO\n"))
        << server.output();
    EXPECT_FALSE(exists(SERVER_FIFO));
  }
}

// A checker still running when the time limit is over is ended, with
// SIGKILL when SIGTERM does not end it, and the server serves on. This one
// starts with SIGTERM blocked, as the server's own mask has it here.
TEST(WordCheck, ACheckerPastTheTimeLimitIsEndedAndTheServerServesOn) {
  ScopedTempDir dir;
  writeStubChecker("cat > /dev/null\nexec sleep 30");
  LimitedServer server({.answer = 3s, .check = 50ms, .checkerGrace = 50ms}, [] {
    sigset_t term;
    (void)::sigemptyset(&term);
    (void)::sigaddset(&term, SIGTERM);
    (void)::sigprocmask(SIG_BLOCK, &term, nullptr);
  });
  RawClient alice;
  alice.send(CMD_VERIFICA, "w");
  syncWith(alice);
  EXPECT_EQ(childrenOf(server.pid()), std::vector<pid_t>{}) << "the checker was not reaped";
  EXPECT_TRUE(server.waitForErrors(
      "server: word check: ./verificador did not end within 50 ms; it was ended\n"))
      << server.errors();
  EXPECT_TRUE(servesAClient(server));
}

// A checker that dies by a signal is named on standard error.
TEST(WordCheck, ACheckerThatDiesByASignalIsNamed) {
  for (const int sig : {SIGSEGV, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    ScopedTempDir dir;
    writeStubChecker("cat > /dev/null\nkill -" + std::to_string(sig) + " $$");
    ServerProcess server;
    RawClient alice;
    alice.send(CMD_VERIFICA, "w");
    syncWith(alice);
    EXPECT_EQ(server.errors(), "server: word check: ./verificador was ended by signal " +
                                   std::to_string(sig) + " (" + strsignal(sig) + ")\n");
    EXPECT_TRUE(servesAClient(server));
  }
}

TEST(WordCheck, HandsTheCheckerTheFirst128BytesOfTheText) {
  ScopedTempDir dir;
  writeFile("verificador", kRecordingChecker, 0755);
  ServerProcess server;
  RawClient client;

  Request wordAndRest = client.request("verifica", "casa");
  for (size_t i = 5; i < sizeof wordAndRest.text; ++i) {
    wordAndRest.text[i] = static_cast<char>('a' + i % 26);  // after the NUL: no meaning, sent as is
  }
  Request noNul = client.request("verifica", std::string(200, 'x'));
  Request wholeField = client.request("verifica");
  std::memset(wholeField.text, 'y', sizeof wholeField.text);
  const struct {
    const char* what;
    const Request& request;
    std::string shown;
  } cases[] = {
      {"a word, its NUL and the rest of the field", wordAndRest, "casa"},
      {"no NUL in the first 128 bytes", noNul, std::string(200, 'x')},
      {"no NUL in the whole field", wholeField, std::string(sizeof wholeField.text, 'y')},
  };
  for (const auto& c : cases) {
    const size_t from = server.output().size();
    client.send(c.request);
    ASSERT_TRUE(
        server.waitForOutput("[SERVER] A verificar '" + c.shown + "'\n[STUB] checked\n", 5s, from))
        << c.what << "; output: " << server.output().substr(from);
    EXPECT_EQ(readFile("input"), std::string(c.request.text, 128)) << c.what;
  }
  // The script runs from the descriptor that the server checked, which its
  // interpreter reads as /dev/fd/3.
  EXPECT_EQ(readFile("args"), "/dev/fd/3\nwords.txt\n");
  EXPECT_EQ(server.errors(), "");
}

// A program in the checker's place gets "./verificador" and "words.txt" as
// its arguments and no descriptor but 0 to 2, not even the one that it was
// started from: a copy of cat shows its own arguments through a words.txt
// that is /proc/self/cmdline, and a copy of ls its descriptors through one
// that is /proc/self/fd (ls holds one of its own for the listing). The
// server's output is a file, where ls lists one name a line.
TEST(WordCheck, AProgramGetsItsArgumentsAndNoDescriptorButTheStandardOnes) {
  const struct {
    const char* program;
    const char* words;
    std::string shown;
  } cases[] = {
      {"/bin/cat", "/proc/self/cmdline", std::string("./verificador\0words.txt\0", 24)},
      {"/bin/ls", "/proc/self/fd", "0\n1\n2\n3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ScopedTempDir dir;
    std::filesystem::copy_file(c.program, "verificador");
    ASSERT_EQ(::symlink(c.words, "words.txt"), 0) << std::strerror(errno);
    PtyProcess server({"/bin/sh", "-c", std::string("exec '") + QZ_SERVER_BIN + "' > log"});
    ASSERT_TRUE(waitUntil([] { return exists(SERVER_FIFO); })) << server.errors();
    RawClient client;
    client.send(CMD_VERIFICA, "w");
    syncWith(client);
    const std::string expected =
        "[SERVER] A verificar 'w'\n" + c.shown + "[SERVER] A responder ao Cliente " + client.fifo();
    EXPECT_TRUE(waitUntil([&] {
      return readFile("log").value_or("").find(expected) != std::string::npos;
    })) << readFile("log").value_or("(none)")
        << server.errors();
    EXPECT_EQ(server.errors(), "");
  }
}

// A checker that someone else could have put there is never run: a file of
// another user (one who can write the directory), one that users other than
// its owner can write, and anything that is not a regular file, such as a
// symbolic link, which may lead anywhere. The server says why on one line,
// and serves on.
TEST(WordCheck, ACheckerThatSomeoneElseCouldHavePutThereIsNeverRun) {
  const std::string ranWhere = "cat > /dev/null\nid -u > ran\necho '[STUB] ran'";
  const struct {
    const char* what;
    void (*make)(const std::string& body);
    std::string error;
    bool rootOnly = false;
  } cases[] = {
      {"another user's",
       [](const std::string& body) {
         writeStubChecker(body);
         ASSERT_EQ(::chown("verificador", 65534, 65534), 0) << std::strerror(errno);
       },
       "belongs to uid 65534, not to this server's user; not run", true},
      {"writable by its group",
       [](const std::string& body) { writeFile("verificador", "#!/bin/sh\n" + body, 0770); },
       "can be written by users other than its owner (mode 0770); not run"},
      {"writable by anyone",
       [](const std::string& body) { writeFile("verificador", "#!/bin/sh\n" + body, 0757); },
       "can be written by users other than its owner (mode 0757); not run"},
      {"a symbolic link to a good one",
       [](const std::string& body) {
         writeFile("good", "#!/bin/sh\n" + body, 0700);
         ASSERT_EQ(::symlink("good", "verificador"), 0) << std::strerror(errno);
       },
       "is a symbolic link, not a regular file; not run"},
      {"a FIFO, which would hold an open",
       [](const std::string&) { ASSERT_EQ(::mkfifo("verificador", 0700), 0); },
       "is a FIFO, not a regular file; not run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.what << ": only root can give a file to another user\n";
      continue;
    }
    ScopedTempDir dir;
    c.make(ranWhere);
    ServerProcess server;
    RawClient client;
    client.send(CMD_VERIFICA, "w");
    syncWith(client);
    EXPECT_TRUE(server.waitForErrors("server: word check: ./verificador " + c.error + "\n"))
        << server.errors();
    EXPECT_TRUE(server.waitForOutput("[SERVER] A verificar 'w'\n[SERVER] A responder ao Cliente "))
        << server.output();
    EXPECT_FALSE(exists("ran"));
    EXPECT_EQ(server.errors(), "server: word check: ./verificador " + c.error + "\n");
    EXPECT_TRUE(servesAClient(server));
  }
}

// The server ignores SIGPIPE for itself; the checker gets it at its default,
// so that a checker whose output has gone away ends as a program should.
TEST(WordCheck, CheckerHasSigpipeAtItsDefault) {
  ScopedTempDir dir;
  writeFile("verificador",
            "#!/bin/sh\n"
            "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status > ignored\n"
            "cat > /dev/null\n",
            0755);
  ServerProcess server;
  RawClient client;
  client.send("verifica", "w");
  EXPECT_TRUE(client.ask("ping")) << server.output();
  const std::string ignored = readFile("ignored").value_or("");
  ASSERT_FALSE(ignored.empty()) << server.errors();
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ignored;
}

// The server's output is a file here, written in blocks: what it printed
// before the check must still come out before the checker's line, and the
// next request's output after it.
TEST(WordCheck, CheckerOutputStandsBetweenTheRequestsAroundIt) {
  ScopedTempDir dir;
  writeFile("verificador", kRecordingChecker, 0755);
  PtyProcess server({"/bin/sh", "-c", std::string("exec '") + QZ_SERVER_BIN + "' > log"});
  ASSERT_TRUE(waitUntil([] {
    return readFile("log").value_or("").find("[SERVER] Servidor Iniciado!\n") != std::string::npos;
  })) << server.errors();
  RawClient client;
  // Three records in one write, so that the server reads them back to back.
  const Request batch[] = {client.request("send", "antes"), client.request("verifica", "w"),
                           client.request("send", "depois")};
  client.sendRaw(batch, sizeof batch);
  const std::string expected =
      "[SERVER] Servidor Iniciado!\n"
      "funciona!\nantes\n"
      "[SERVER] A verificar 'w'\n"
      "[STUB] checked\n"
      "funciona!\ndepois\n";
  EXPECT_TRUE(waitUntil([&] { return readFile("log") == expected; }))
      << "log: " << readFile("log").value_or("(none)");
}

// The checker waits for a file that the test makes only after it has sent a
// ping: the ping is answered once the checker has ended, not before.
TEST(WordCheck, ServerWaitsForTheChecker) {
  ScopedTempDir dir;
  writeFile("verificador",
            "#!/bin/sh\n"
            "cat > /dev/null\n"
            ": > started\n"
            "i=0\n"
            "while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done\n"
            ": > done\n"
            "echo '[STUB] done'\n",
            0755);
  ServerProcess server;
  RawClient client;
  client.send("verifica", "w");
  ASSERT_TRUE(waitUntil([] { return exists("started"); })) << server.output();
  client.send("ping");
  writeFile("go", "");
  ASSERT_TRUE(client.receive(10s)) << "no answer to the ping; output: " << server.output();
  EXPECT_TRUE(exists("done")) << "the ping was answered while the checker ran";
  ASSERT_TRUE(server.waitForOutput("[SERVER] A responder ao Cliente"));
  const std::string out = server.output();
  EXPECT_LT(out.find("[STUB] done\n"), out.find("[SERVER] A responder ao Cliente")) << out;
}

// A checker that cannot run, or that ends without reading its input, costs
// the server nothing: the next request is served as usual.
TEST(WordCheck, ServerServesOnWhenTheCheckerFails) {
  const struct {
    const char* what;
    std::string contents;  // empty: no checker at all
    mode_t mode;
    std::string error;  // the server's line on stderr, if any
  } cases[] = {
      {"no checker", "", 0,
       "server: word check: cannot run ./verificador: No such file or directory\n"},
      {"not executable", kRecordingChecker, 0644,
       "server: word check: cannot run ./verificador: Permission denied\n"},
      {"not a program",
       "\x7f"
       "ELF garbage",
       0755, "server: word check: cannot run ./verificador: Exec format error\n"},
      {"ends without reading", "#!/bin/sh\nexit 3\n", 0755, ""},
  };
  for (const auto& c : cases) {
    ScopedTempDir dir;
    if (!c.contents.empty()) writeFile("verificador", c.contents, c.mode);
    ServerProcess server;
    RawClient client;
    client.send("verifica", "w");
    EXPECT_TRUE(client.ask("ping")) << c.what;
    // The console is written when the server falls idle, which may come
    // just after the answer.
    EXPECT_TRUE(server.waitForOutput("[SERVER] A responder ao Cliente")) << c.what;
    if (!c.error.empty()) {
      EXPECT_TRUE(server.waitForErrors(c.error)) << c.what;
    }
    EXPECT_TRUE(server.running()) << c.what;
    EXPECT_EQ(server.errors(), c.error) << c.what;
    // The child that failed went nowhere near the server's output or loop.
    const std::string out = server.output();
    EXPECT_EQ(occurrences(out, "[SERVER] A verificar 'w'\n"), 1u) << c.what << ": " << out;
    EXPECT_EQ(occurrences(out, "[SERVER] A responder ao Cliente"), 1u) << c.what << ": " << out;
  }
}

// "verifica" typed at a real client, checked by the real checker.
TEST(WordCheck, RealClientAndChecker) {
  ScopedTempDir dir;
  std::filesystem::copy_file(QZ_CHECKER_BIN, "verificador");
  writeFile("words.txt", "cão\ncasa\ncoração\n");
  ServerProcess server;
  PtyProcess client({QZ_CLIENT_BIN});
  ASSERT_TRUE(client.waitForOutput("Nome de Utilizador: ")) << client.output();
  client.typeLine("ana");
  ASSERT_TRUE(client.waitForOutput("> ")) << client.output();
  client.typeLine("verifica casa");
  client.typeLine("verifica Coração");
  client.typeLine("verifica gato");
  EXPECT_TRUE(server.waitForOutput(
      "[SERVER] A verificar 'casa'\n[VERIFICADOR] A palavra 'casa' existe.\n"
      "[SERVER] A verificar 'Coração'\n[VERIFICADOR] A palavra 'Coração' existe.\n"
      "[SERVER] A verificar 'gato'\n[VERIFICADOR] A palavra 'gato' nao existe.\n"))
      << server.output() << server.errors();
  client.typeLine("sair");
  EXPECT_EQ(client.waitExit(), 0);
}
