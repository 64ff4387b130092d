// The client against a world that misbehaves: a server FIFO that nobody
// reads, a server that dies or is busy, a file in the way of the client's
// FIFO, termination signals, strangers on the client's FIFO. After each, the server
// still serves a client that behaves.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

constexpr char kNoServer[] = "[ERROR] O servidor nao esta em execucao!\n";

// A stand-in checker that keeps the server busy until the test lets it go
// (or the server's time limit ends it), and notes its pid, so that the test
// can end it whatever happens to the server.
class BusyChecker {
 public:
  BusyChecker() {
    writeStubChecker("echo $$ > checker.pid\nwhile [ ! -e go ]; do sleep 0.01; done");
  }
  // Lets the checker end.
  void release() const { writeFile("go", ""); }
  // Ends the checker if it still runs: the server that started it may be
  // dead. The pid is checked to name our checker still, not a reused one.
  ~BusyChecker() {
    release();
    const auto noted = readFile("checker.pid");
    const int pid = noted ? std::atoi(noted->c_str()) : 0;
    if (pid <= 0) return;
    const auto command = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (command && command->find("verificador") != std::string::npos)
      (void)::kill(pid, SIGKILL);  // may just have ended
  }
  BusyChecker(const BusyChecker&) = delete;
  BusyChecker& operator=(const BusyChecker&) = delete;
};

// True when some process holds `fifo` open for reading, which for a client
// means that it waits for an answer. The probe opens and closes a writing
// end without writing a byte.
bool hasReader(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  (void)::close(fd);  // nothing was written
  return true;
}

TEST(ClientHostile, AServerFifoThatNobodyReadsIsNoServer) {
  const struct {
    const char* what;
    void (*make)();
  } cases[] = {
      {"a FIFO left behind", [] { ASSERT_EQ(::mkfifo(SERVER_FIFO, 0600), 0); }},
      {"a regular file", [] { std::ofstream(SERVER_FIFO) << "not a FIFO"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    c.make();
    {
      ClientProcess client;
      EXPECT_EQ(client.waitExit(), 1);
      EXPECT_EQ(client.output(), kNoServer);
      EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
    }
    // A server takes over a FIFO left behind; any other file is removed by hand.
    struct stat st = {};
    ASSERT_EQ(::lstat(SERVER_FIFO, &st), 0);
    if (!S_ISFIFO(st.st_mode)) {
      ASSERT_EQ(::unlink(SERVER_FIFO), 0);
    }
    ServerProcess server;
    EXPECT_TRUE(servesAClient(server));
  }
}

// SIGKILL signals nobody: the client finds out from its end of the server
// FIFO, which has no reader any more, wherever it waits.
TEST(ClientHostile, AServerThatDiesIsNoticed) {
  enum class Waits { AtCommandPrompt, AtNamePromptAfterATakenName, ForAnAnswer };
  const struct {
    const char* what;
    Waits waits;
  } cases[] = {
      {"at the command prompt", Waits::AtCommandPrompt},
      {"at the name prompt, not registered", Waits::AtNamePromptAfterATakenName},
      {"for the answer of a ping", Waits::ForAnAnswer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const BusyChecker checker;
    auto server = std::make_unique<ServerProcess>();
    ClientProcess other;
    ASSERT_TRUE(other.registerAs("ana"));
    ClientProcess client;
    std::string expected;
    switch (c.waits) {
      case Waits::AtCommandPrompt:
        ASSERT_TRUE(client.registerAs("bia"));
        // The message starts a line of its own, after the prompt's.
        expected = client.output() + "\n" + kServerGone;
        break;
      case Waits::AtNamePromptAfterATakenName:
        ASSERT_TRUE(client.waitForOutput(kNamePrompt));
        client.typeLine("ana");
        ASSERT_TRUE(client.waitForOutput("existente\nNome de Utilizador: "));
        expected = client.output() + "\n" + kServerGone;
        break;
      case Waits::ForAnAnswer:
        ASSERT_TRUE(client.registerAs("bia"));
        // The checker holds the server, so the ping waits behind it.
        EXPECT_EQ(client.command("verifica x"), "> ");
        ASSERT_TRUE(server->waitForOutput("[SERVER] A verificar 'x'\n"));
        client.typeLine("ping");
        ASSERT_TRUE(waitUntil([&] { return hasReader(client.fifo()); }));
        expected = client.output() + kServerGone;
        break;
    }
    server->signal(SIGKILL);
    EXPECT_EQ(client.waitExit(), 1);
    EXPECT_EQ(client.output(), expected);
    EXPECT_EQ(client.errors(), "");
    EXPECT_FALSE(exists(client.fifo()));
    EXPECT_EQ(other.waitExit(), 1);
    server.reset();
    // The FIFO that the dead server left behind is taken over by the next one.
    ServerProcess next;
    EXPECT_TRUE(servesAClient(next));
  }
}

// Requests read from a file go out back to back, with no wait in between:
// the client finds the dead server in a write (EPIPE, with SIGPIPE ignored),
// here most likely one that waits for room in the full server FIFO.
TEST(ClientHostile, AServerThatDiesUnderAWriteIsNoticed) {
  ScopedTempDir dir;
  const BusyChecker checker;
  auto server = std::make_unique<ServerProcess>();
  {
    std::ofstream input("input");
    input << "ana\nverifica x\n";
    // More requests than the server FIFO holds while the checker runs.
    for (int i = 0; i < 200; ++i) input << "list\n";
  }
  ClientProcess client({.stdinFile = "input"});
  ASSERT_TRUE(server->waitForOutput("[SERVER] A verificar 'x'\n"));
  server->signal(SIGKILL);
  EXPECT_EQ(client.waitExit(), 1) << "ended by signal " << client.termSignal();
  EXPECT_TRUE(client.output().ends_with(kServerGone)) << client.output();
  EXPECT_EQ(client.errors(), "");
  EXPECT_FALSE(exists(client.fifo()));
  server.reset();
  ServerProcess next;
  EXPECT_TRUE(servesAClient(next));
}

// A server busy with a word check is not gone: the client waits for its
// answer, however long the check takes. Some other process that opens the
// client's FIFO meanwhile and closes it unwritten does not stand for the
// answer.
TEST(ClientHostile, ABusyServerIsWaitedFor) {
  const struct {
    const char* what;
    bool stranger;
  } cases[] = {
      {"nothing else happens", false},
      {"a stranger opens the client's FIFO", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    const BusyChecker checker;
    ServerProcess server;
    ClientProcess client;
    ASSERT_TRUE(client.registerAs("ana"));
    EXPECT_EQ(client.command("verifica x"), "> ");
    ASSERT_TRUE(server.waitForOutput("[SERVER] A verificar 'x'\n"));
    const size_t before = client.output().size();
    client.typeLine("ping");
    // The ping waits in the server's FIFO, or a stranger has looked in on the
    // client that waits for its answer; only then does the check end.
    if (c.stranger) {
      ASSERT_TRUE(waitUntil([&] { return hasReader(client.fifo()); }));
    } else {
      ASSERT_TRUE(waitUntil([] { return queuedInServerFifo() >= sizeof(Request); }));
    }
    checker.release();
    ASSERT_TRUE(client.waitForOutput(client.greeting("ana") + "> ", 30s, before));
    EXPECT_EQ(client.output().substr(before), client.greeting("ana") + "> ");
    EXPECT_TRUE(servesAClient(server));
  }
}

// The client's FIFO name taken by a file that is not a FIFO: the client
// refuses to start and leaves the file as it was.
TEST(ClientHostile, AFileInThePlaceOfTheClientFifoIsLeftAlone) {
  const struct {
    const char* what;
    const char* make;  // shell command; $$ is the client's pid
    const char* kind;
    bool (*untouched)(const std::string& name);
  } cases[] = {
      {"a regular file", "printf keep > QZcliente_$$", "um ficheiro normal",
       [](const std::string& name) { return readFile(name) == "keep"; }},
      {"a directory", "mkdir QZcliente_$$ && printf keep > QZcliente_$$/inside", "um diretorio",
       [](const std::string& name) { return readFile(name + "/inside") == "keep"; }},
      {"a symbolic link", "ln -s elsewhere QZcliente_$$", "uma ligacao simbolica",
       [](const std::string& name) {
         std::error_code error;
         return std::filesystem::read_symlink(name, error) == "elsewhere";
       }},
  };
  ScopedTempDir dir;
  ServerProcess server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientProcess client = ClientProcess::after(c.make);
    EXPECT_EQ(client.waitExit(), 1);
    const std::string fifo = client.fifo();
    EXPECT_EQ(client.output(),
              "[ERROR] " + fifo + " ja existe e e " + c.kind + ", nao um FIFO! A sair...\n");
    EXPECT_EQ(client.errors(), "");
    EXPECT_TRUE(c.untouched(fifo));
  }
  EXPECT_EQ(server.output().find("Novo utilizador"), std::string::npos);
  EXPECT_TRUE(servesAClient(server));
}

// A FIFO that another user made at the client's FIFO name, as anyone may in
// a directory that all can write: that user could hold it open, with forged
// answers in it for the client to take, and read the server's. The client
// refuses to start and leaves the FIFO as it was. A FIFO of its own user
// that others may open is taken, and closed to them.
TEST(ClientHostile, AFifoOfAnotherUserInThePlaceOfTheClientFifoIsLeftAlone) {
  const struct {
    const char* what;
    const char* owner;  // the uid that the FIFO is given, or nothing
    bool refused;
  } cases[] = {
      {"another user's FIFO", "65534", true},
      {"a FIFO of the client's user that others may open", nullptr, false},
  };
  ScopedTempDir dir;
  ServerProcess server;
  size_t added = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != nullptr && ::geteuid() != 0) continue;  // only root gives files away
    const std::string chown = c.owner ? std::string(" && chown ") + c.owner + " QZcliente_$$" : "";
    ClientProcess client = ClientProcess::after("mkfifo -m 666 QZcliente_$$" + chown);
    const std::string fifo = client.fifo();
    if (c.refused) {
      EXPECT_EQ(client.waitExit(), 1);
      EXPECT_EQ(client.output(),
                "[ERROR] " + fifo + " ja existe e pertence a outro utilizador! A sair...\n");
      EXPECT_EQ(client.errors(), "client: " + fifo + " is a FIFO of uid " + c.owner +
                                     ", not of this client's uid 0\n");
      struct stat st = {};
      ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << std::strerror(errno);
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0666u);
      ASSERT_EQ(::unlink(fifo.c_str()), 0);
    } else {
      ASSERT_TRUE(client.registerAs("ana")) << client.output() << client.errors();
      ASSERT_TRUE(server.waitForCount("[SERVER] Novo utilizador adicionado!\n", ++added));
      struct stat st = {};
      ASSERT_EQ(::lstat(fifo.c_str(), &st), 0) << std::strerror(errno);
      EXPECT_EQ(st.st_mode & 07777, kFifoMode);
      EXPECT_EQ(client.command("ping"), client.greeting("ana") + "> ");
      client.typeLine("sair");
      EXPECT_EQ(client.waitExit(), 0);
    }
  }
  EXPECT_EQ(occurrences(server.output(), "Novo utilizador"), added);
  EXPECT_TRUE(servesAClient(server));
}

// A client whose FIFO has lost its name (its directory removed, the FIFO
// renamed, or a file put in its place) can get no answer: at its next look at
// the name it says why, tells the server that it leaves (the server FIFO that
// it holds open still reaches the server, which may have taken even an
// unanswered register) and ends with status 1.
TEST(ClientHostile, AClientWhoseFifoLosesItsNameSaysSoAndLeaves) {
  enum class Loss { DirectoryRemoved, Renamed, Replaced };
  const struct {
    const char* what;
    Loss loss;
    bool registered;
    std::string typed;
  } cases[] = {
      {"its directory removed, waiting for a ping", Loss::DirectoryRemoved, true, "ping"},
      {"its directory removed, waiting for a register", Loss::DirectoryRemoved, false, "ana"},
      {"renamed", Loss::Renamed, true, "ping"},
      {"a file renamed onto its name", Loss::Replaced, true, "ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ASSERT_EQ(::mkdir("run", 0700), 0) << std::strerror(errno);
    std::optional<ScopedChdir> inRun(std::in_place, "run");
    ServerProcess server;
    ClientProcess client({.run = clientWith({50ms, 20ms})});
    if (c.registered) {
      ASSERT_TRUE(client.registerAs("ana"));
    } else {
      ASSERT_TRUE(client.waitForOutput(kNamePrompt));
    }
    switch (c.loss) {
      case Loss::DirectoryRemoved:
        inRun.reset();
        std::filesystem::remove_all("run");
        break;
      case Loss::Renamed:
        ASSERT_EQ(::rename(client.fifo().c_str(), "moved"), 0) << std::strerror(errno);
        break;
      case Loss::Replaced:
        writeFile("other", "");
        ASSERT_EQ(::rename("other", client.fifo().c_str()), 0) << std::strerror(errno);
        break;
    }
    const size_t from = client.output().size();
    client.typeLine(c.typed);
    EXPECT_EQ(client.waitExit(), 1);
    EXPECT_EQ(client.output().substr(from),
              "[ERROR] O FIFO " + client.fifo() + " ja nao existe!\n" + kLeaving);
    EXPECT_EQ(client.errors(), "");
    EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente removido!\n")) << server.output();
  }
}

// Under too small a limit of open files, the client names the limit, not a
// server that does not run, and leaves nothing behind. A limit of 6, the
// descriptors that the client holds, is enough.
TEST(ClientHostile, TooFewDescriptorsAreNamedAsSuch) {
  ScopedTempDir dir;
  ServerProcess server;
  // With 4, the server FIFO finds no room; with 5, the client's FIFO.
  for (const int limit : {4, 5}) {
    SCOPED_TRACE(limit);
    ClientProcess client = ClientProcess::after("ulimit -n " + std::to_string(limit));
    EXPECT_EQ(client.waitExit(), 1);
    EXPECT_EQ(client.output(), "");
    EXPECT_TRUE(client.errors().ends_with("Too many open files (the limit is " +
                                          std::to_string(limit) + ": ulimit -n)\n"))
        << client.errors();
    EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
  }
  ClientProcess enough = ClientProcess::after("ulimit -n 6");
  ASSERT_TRUE(enough.registerAs("ana")) << enough.errors();
  EXPECT_EQ(enough.command("ping"), enough.greeting("ana") + "> ");
}

// A client started with its standard input closed sees the end of input at
// once, and none of its own descriptors stands in for the missing one.
TEST(ClientHostile, AClosedStandardInputIsTheEndOfInput) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client = ClientProcess::after("exec 0<&-");
  EXPECT_EQ(client.waitExit(), 0);
  EXPECT_EQ(client.output(), std::string(kNamePrompt) + "\n");
  EXPECT_FALSE(exists(client.fifo()));
  EXPECT_EQ(server.output().find("Novo utilizador"), std::string::npos);
  EXPECT_TRUE(servesAClient(server));
}

// SIGINT, SIGTERM and SIGHUP end a registered client as "sair" does. Before
// registration there is nothing to tell the server: the client removes its
// FIFO and ends by the signal. At a terminal, what the client says next
// starts a line of its own, after the prompt's.
TEST(ClientHostile, TerminationSignalsEndTheClientCleanly) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient asker;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    {
      ClientProcess client;
      ASSERT_TRUE(client.registerAs("ana"));
      const size_t from = server.output().size();
      client.signal(sig);
      EXPECT_EQ(client.waitExit(), 0);
      EXPECT_EQ(client.output(), std::string(kNamePrompt) + kRegistered + "> \n" + kLeaving);
      EXPECT_FALSE(exists(client.fifo()));
      EXPECT_TRUE(server.waitForOutput("[SERVER] Cliente desligado...\n", 5s, from));
      EXPECT_EQ(listUsers(server, asker), std::vector<std::string>{});
    }
    {
      ClientProcess client;
      ASSERT_TRUE(client.waitForOutput(kNamePrompt));
      client.signal(sig);
      EXPECT_EQ(client.waitExit(), std::nullopt);
      EXPECT_EQ(client.termSignal(), sig);
      EXPECT_EQ(client.output(), std::string(kNamePrompt) + "\n");
      EXPECT_FALSE(exists(client.fifo()));
    }
  }
  // Only the three clients that got as far as their name were registered.
  EXPECT_EQ(occurrences(server.output(), "[SERVER] Novo utilizador adicionado!"), 3u);
  EXPECT_TRUE(servesAClient(server));
}

// SIGUSR1 means the same before registration as after it: the server wants
// the client gone.
TEST(ClientHostile, Sigusr1BeforeRegistrationEndsTheClient) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  ASSERT_TRUE(client.waitForOutput(kNamePrompt));
  client.signal(SIGUSR1);
  EXPECT_EQ(client.waitExit(), 0);
  EXPECT_EQ(client.output(), std::string(kNamePrompt) + "\n" + kCloseapp);
  EXPECT_FALSE(exists(client.fifo()));
  EXPECT_TRUE(servesAClient(server));
}

// SIGUSR1 that lands while the client is held in a write to a full
// terminal: the write goes on after the handler, and every greeting printed
// before the notice arrives whole.
TEST(ClientHostile, Sigusr1WhileTheTerminalIsFullLosesNoOutput) {
  ScopedTempDir dir;
  ServerProcess server;
  {
    std::ofstream input("input");
    input << "ana\n";
    for (int i = 0; i < 5000; ++i) input << "ping\n";
  }
  ClientProcess client({.stdinFile = "input"});
  // Only the server's terminal is read: the client's fills up.
  const auto clientBlocked = [&] { return blockedIn(client.pid(), SystemCall::Write); };
  ASSERT_TRUE(waitReading({&server}, clientBlocked, 30s));
  client.signal(SIGUSR1);
  EXPECT_EQ(waitExitReading(client, {&client, &server}, 60s), 0);
  // The server writes its console when it falls idle: one more answered
  // request makes sure that all it printed for the client is in.
  RawClient asker;
  ASSERT_TRUE(asker.ask("ping"));
  ASSERT_TRUE(server.waitForOutput("[SERVER] A responder ao Cliente " + asker.fifo()));
  const std::string out = client.output();
  const std::string greeting = client.greeting("ana") + "> ";
  // The notice may come while an answer is on its way: that one is not
  // printed. Every other answered ping is, whole, before the notice.
  const size_t answered =
      occurrences(server.output(), "[SERVER] A responder ao Cliente " + client.fifo());
  const size_t printed = occurrences(out, greeting);
  EXPECT_TRUE(printed == answered || printed + 1 == answered) << printed << " of " << answered;
  std::string expected = std::string(kNamePrompt) + kRegistered + "> ";
  for (size_t i = 0; i < printed; ++i) expected += greeting;
  EXPECT_EQ(out, expected + kCloseapp);
  EXPECT_FALSE(exists(client.fifo()));
}

// Types "ana" at the client's name prompt and returns the "register" that
// reaches `server`; with `ping`, takes the name in, types "ping" and returns
// that request instead. `printed` gets what the client has printed by then.
std::optional<Request> requestAt(FakeServer& server, ClientProcess& client, bool ping,
                                 std::string* printed) {
  *printed = kNamePrompt;
  if (!client.waitForOutput(kNamePrompt)) return std::nullopt;
  client.typeLine("ana");
  auto request = server.next();
  if (!request || !ping) return request;
  if (!server.answer(*request, makeReply(REG_ADDED))) return std::nullopt;
  *printed += std::string(kRegistered) + "> ";
  if (!client.waitForOutput(*printed)) return std::nullopt;
  client.typeLine("ping");
  request = server.next();
  if (request && boundedField(request->command) != CMD_PING) return std::nullopt;
  return request;
}

// True while `sig` waits to be delivered to process `pid`: the handler of a
// signal that is no longer pending has run or is running.
bool pending(pid_t pid, int sig) {
  const auto status = readFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  const uint64_t bit = uint64_t{1} << (sig - 1);
  for (const char* field : {"\nSigPnd:\t", "\nShdPnd:\t"}) {
    const size_t at = status->find(field);
    if (at != std::string::npos &&
        (std::stoull(status->substr(at + std::strlen(field)), nullptr, 16) & bit) != 0) {
      return true;
    }
  }
  return false;
}

// A termination signal while an answer is due: the answer still has a
// while to come (the grace). A "register" answered in that time ends as
// "sair" does, so the server keeps no user behind. An answer that never
// comes is given up, and the client then ends as a termination signal at
// its prompt would end it. The grace is long where the answer comes, short
// where it never does.
TEST(ClientHostile, ATerminationSignalWaitsAWhileForAnAnswerThatIsDue) {
  const struct {
    const char* what;
    int sig;
    bool duringPing;  // registered first; the signal comes while a ping waits
    bool answered;    // the answer comes after the signal
  } cases[] = {
      {"a register answered after the signal", SIGTERM, false, true},
      {"a register never answered", SIGINT, false, false},
      {"a ping never answered", SIGTERM, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    FakeServer server;
    ClientProcess client({.run = clientWith({c.answered ? 60s : 50ms, 1s})});
    std::string expected;
    auto request = requestAt(server, client, c.duringPing, &expected);
    ASSERT_TRUE(request);
    client.signal(c.sig);
    if (c.answered) {
      ASSERT_TRUE(waitUntil([&] { return !pending(client.pid(), c.sig); }));
      ASSERT_TRUE(server.answer(*request, makeReply(REG_ADDED)));
      expected += kRegistered;
    }
    const bool leaves = c.duringPing || c.answered;
    const auto status = client.waitExit(10s);
    if (leaves) {
      EXPECT_EQ(status, 0) << client.termSignal();
      expected += kLeaving;
      const auto leaving = server.next();
      ASSERT_TRUE(leaving);
      EXPECT_EQ(boundedField(leaving->command), CMD_LEAVING);
    } else {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(client.termSignal(), c.sig);
      EXPECT_FALSE(server.next(100ms));
    }
    EXPECT_EQ(client.output(), expected);
    EXPECT_EQ(client.errors(), "");
    EXPECT_FALSE(exists(client.fifo()));
  }
}

// Answers that no server sends: a "register" status that means neither
// added nor taken, or an answer cut short, ends the client with status 1;
// a short answer to "ping" is only reported.
TEST(ClientHostile, AnAnswerThatMakesNoSense) {
  const std::string unexpected = "[ERROR] Erro inesperado...\nA sair...\n";
  const struct {
    const char* what;
    bool toPing;
    Reply reply;
    size_t bytes;
    std::string printed;
  } cases[] = {
      {"status 7 to register", false, makeReply(7), sizeof(Reply), unexpected},
      {"four bytes of an answer to register", false, makeReply(REG_ADDED), 4, unexpected},
      {"half an answer to ping", true, makeReply(0, "[SV] hi\n"), sizeof(Reply) / 2,
       "[ERROR] Resposta incompleta do servidor ao ping!\n> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    FakeServer server;
    ClientProcess client;
    std::string expected;
    auto request = requestAt(server, client, c.toPing, &expected);
    ASSERT_TRUE(request);
    ASSERT_TRUE(server.answer(*request, c.reply, c.bytes));
    expected += c.printed;
    if (c.toPing) {
      ASSERT_TRUE(client.waitForOutput(expected));
      client.typeLine("sair");
      expected += kLeaving;
    }
    EXPECT_EQ(client.waitExit(), c.toPing ? 0 : 1);
    EXPECT_EQ(client.output(), expected);
    EXPECT_FALSE(exists(client.fifo()));
  }
}

// The same with the real server stopped by SIGSTOP: once it goes on, it
// finds the client gone, drops the answer and keeps no user of it.
TEST(ClientHostile, ATerminationSignalEndsAClientThatAStoppedServerKeepsWaiting) {
  const struct {
    const char* what;
    int sig;
    bool duringPing;
  } cases[] = {
      {"waiting for the answer to register", SIGINT, false},
      {"waiting for the answer to ping", SIGTERM, true},
  };
  ScopedTempDir dir;
  ServerProcess server;
  RawClient asker;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientProcess client({.run = clientWith({50ms, 1s})});
    if (c.duringPing) {
      ASSERT_TRUE(client.registerAs("ana"));
    } else {
      ASSERT_TRUE(client.waitForOutput(kNamePrompt));
    }
    const std::string before = client.output();
    stopServer(server);
    client.typeLine(c.duringPing ? "ping" : "ana");
    // The request waits in the server FIFO: the client waits for its answer.
    ASSERT_TRUE(waitUntil([] { return queuedInServerFifo() >= sizeof(Request); }));
    client.signal(c.sig);
    const auto status = client.waitExit(10s);
    if (c.duringPing) {
      EXPECT_EQ(status, 0) << client.termSignal();
      EXPECT_EQ(client.output(), before + kLeaving);
    } else {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_EQ(client.termSignal(), c.sig);
      EXPECT_EQ(client.output(), before);
    }
    EXPECT_FALSE(exists(client.fifo()));
    server.signal(SIGCONT);
    EXPECT_EQ(listUsers(server, asker), std::vector<std::string>{});
  }
  EXPECT_TRUE(servesAClient(server));
}

// Fills the server FIFO with requests that the server ignores, until a
// whole request no longer fits.
void fillServerFifo(const RawClient& filler) {
  const Fd fifo(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo.valid()) << std::strerror(errno);
  const Request request = filler.request("fill");
  for (int i = 0; i < 1000; ++i) {
    if (!writeRecord(fifo.get(), &request, sizeof request)) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      return;
    }
  }
  FAIL() << "the server FIFO took 1000 requests";
}

// A request that finds the server FIFO full (the server stopped by SIGSTOP)
// waits for room. SIGUSR1 ends that wait as always; a termination signal
// ends it as "sair" does, except that the server cannot be told. A server
// that goes on again takes the request.
TEST(ClientHostile, ARequestWaitsForRoomInTheServerFifoUntilASignal) {
  const struct {
    const char* what;
    int sig;  // 0: none, the server goes on instead
    std::string printed;
    std::string errors;
  } cases[] = {
      {"SIGTERM", SIGTERM, kLeaving,
       "client: QZservidor is full: leaving without telling the server\n"},
      {"SIGUSR1", SIGUSR1, kCloseapp, ""},
      {"no signal, the server goes on", 0, "> ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ServerProcess server;
    RawClient filler;
    ClientProcess client;
    ASSERT_TRUE(client.registerAs("ana"));
    const std::string before = client.output();
    // Stopped before the filling starts: a read still under way would take
    // many requests at once and leave room.
    stopServer(server);
    fillServerFifo(filler);
    client.typeLine("list");
    // Once the line is read, the client is on its way to the write or in it.
    ASSERT_TRUE(waitUntil([&] { return unreadInput(client.pid()) == 0; }));
    if (c.sig != 0) {
      client.signal(c.sig);
      EXPECT_EQ(client.waitExit(10s), 0) << client.termSignal();
      EXPECT_FALSE(exists(client.fifo()));
    }
    server.signal(SIGCONT);
    if (c.sig == 0) {
      EXPECT_TRUE(client.waitForOutput(before + c.printed, 10s));
      EXPECT_TRUE(server.waitForOutput("[SERVER] A listar 1 clientes...\n", 10s));
    }
    EXPECT_EQ(client.output(), before + c.printed);
    EXPECT_EQ(client.errors(), c.errors);
    EXPECT_TRUE(servesAClient(server));
  }
}

}  // namespace
