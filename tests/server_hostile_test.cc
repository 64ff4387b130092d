// The server facing writers other than the client program: odd-sized pieces,
// fields without their NUL, FIFO names that point elsewhere, registrations
// for processes that are not the sender, clients that never collect their
// answer, terminal control bytes, files in the way of its FIFO, stop
// signals and floods of garbage. After each, a well-behaved client is still
// served.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/visible.h"
#include "server/answer.h"
#include "server/server.h"
#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/process_support.h"
#include "tests/support/server_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStarted = "[SERVER] Servidor Iniciado!\n";
constexpr std::string_view kAdded = "[SERVER] Novo utilizador adicionado!\n";

// The names in a directory, to show that nothing was created in it.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

std::string_view bytesOf(const Request& r) { return {reinterpret_cast<const char*>(&r), sizeof r}; }

// Writes bytes to the server FIFO in one write, as any process may.
void writeRaw(std::string_view bytes) {
  RawClient writer(false);
  writer.sendRaw(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------- 1. short reads

TEST(HostileReads, AShortReadIsDroppedAndNeverCompletedFromAnEarlierRequest) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient bob, carla;
  FifoReader bobAnswers(bob.fifo());
  const Request reg = bob.request(CMD_REGISTER, "bob\n");
  bob.send(reg);
  ASSERT_TRUE(server.waitForOutput(kAdded));
  syncWith(carla);
  // The first ten bytes of that very record again, alone: the rest of the
  // buffer still holds the earlier "register bob".
  bob.sendRaw(&reg, 10);
  ASSERT_TRUE(server.waitForErrors("ignored 10 bytes: less than a request")) << server.errors();
  syncWith(carla);
  EXPECT_EQ(bobAnswers.drain().size(), sizeof(Reply)) << "one answer, to the one whole request";
  EXPECT_EQ(occurrences(server.output(), kAdded), 1U);
  EXPECT_EQ(listUsers(server, carla), std::vector<std::string>{"Nome: bob, Fifo: " + bob.fifo()});
}

TEST(HostileReads, StrayBytesBeforeAGoodRequestDoNotCostThatRequest) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  const Request cut = bruno.request(CMD_SEND, "cortado");
  const struct {
    const char* name;
    std::string stray;
  } table[] = {
      {"ten bytes", "0123456789"},
      {"one NUL", std::string(1, '\0')},
      {"almost a record", std::string(sizeof(Request) - 1, 'x')},
      {"a record of zeros and one more", std::string(sizeof(Request) + 1, '\0')},
      {"more than a record", std::string(2000, 'x')},
      {"ending like a FIFO name", std::string(2 * sizeof(Request) - 5, 'x') + "QZcli"},
      {"the first bytes of a record", "QZcliente_"},
      {"a client's FIFO name and its NUL", alice.fifo() + std::string(1, '\0')},
      {"a record cut within its FIFO name", std::string(bytesOf(cut).substr(0, 12))},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Stopped, the server finds the stray bytes and the request queued together.
    stopServer(server);
    writeRaw(c.stray);
    FifoReader answers(alice.fifo());
    alice.send(CMD_PING);
    server.signal(SIGCONT);
    ASSERT_TRUE(waitUntil([&] { return answers.drain().size() == sizeof(Reply); }, 10s))
        << server.errors();
  }
  syncWith(alice);
  EXPECT_TRUE(server.running());
}

// The piece looks like the start of a record from the client itself, and
// the record it would begin holds the client's "ping" from its 17th byte on.
TEST(HostileReads, AClientsFifoNameWrittenAloneDoesNotSwallowItsPing) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  ASSERT_TRUE(client.registerAs("ana"));
  stopServer(server);
  const std::string piece = client.fifo() + std::string(1, '\0');
  writeRaw(piece);
  client.typeLine("ping");
  // Both wait in the FIFO, so that the server takes them in one read.
  ASSERT_TRUE(waitUntil([&] { return queuedInServerFifo() == piece.size() + sizeof(Request); }));
  server.signal(SIGCONT);
  ASSERT_TRUE(client.waitForOutput(client.greeting("ana"))) << server.errors();
  EXPECT_NE(server.errors().find("dropped " + std::to_string(piece.size()) +
                                 " stray bytes before a request"),
            std::string::npos)
      << server.errors();
  client.typeLine("sair");
  EXPECT_EQ(client.waitExit(), 0);
}

// The first bytes of another client's ping, queued ahead of a real client's
// ping: from 104 bytes on they begin as consistently as a record does, and
// still the piece is dropped and the client greeted.
TEST(HostileReads, APieceOfAnotherClientsRecordDoesNotSwallowTheNextRequest) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess client;
  ASSERT_TRUE(client.registerAs("ana"));
  RawClient other;  // no one reads its FIFO: an answer to it would wait
  const Request ping = other.request(CMD_PING);
  for (const size_t n : {4UL, 103UL, 104UL, 105UL, 168UL, 1000UL, 1435UL}) {
    SCOPED_TRACE(n);
    const size_t before = client.output().size();
    stopServer(server);
    writeRaw(bytesOf(ping).substr(0, n));
    client.typeLine("ping");
    ASSERT_TRUE(waitUntil([&] { return queuedInServerFifo() == n + sizeof(Request); }));
    server.signal(SIGCONT);
    ASSERT_TRUE(client.waitForOutput(client.greeting("ana") + "> ", 5s, before))
        << client.output().substr(before) << server.errors();
    const std::string dropped = "dropped " + std::to_string(n) + " stray bytes before a request";
    EXPECT_TRUE(server.waitForErrors(dropped)) << server.errors();
  }
  EXPECT_EQ(server.output().find("A responder ao Cliente " + other.fifo()), std::string::npos);
  client.typeLine("sair");
  EXPECT_EQ(client.waitExit(), 0) << client.output();
  EXPECT_TRUE(servesAClient(server));
}

// More records wait than one read takes, behind a piece that shifts them
// all: each read but the last ends inside a record, which the next one
// completes, and every request is handled once, in order.
TEST(HostileReads, ManyQueuedRequestsBehindAPieceAreAllHandledInOrder) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  constexpr int kRequests = 3 * kReadRecords;
  const Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  // Room in the FIFO for all of them while the server is stopped.
  ASSERT_GE(::fcntl(fd.get(), F_SETPIPE_SZ, 1 << 20), 0) << std::strerror(errno);
  stopServer(server);
  ASSERT_TRUE(writeRecord(fd.get(), "0123456789", 10));
  std::string expected;
  for (int i = 0; i < kRequests; ++i) {
    const Request r = alice.request(CMD_SEND, std::to_string(i));
    ASSERT_TRUE(writeRecord(fd.get(), &r, sizeof r)) << i << ": " << std::strerror(errno);
    expected += "funciona!\n" + std::to_string(i) + "\n";
  }
  server.signal(SIGCONT);
  ASSERT_TRUE(server.waitForCount("funciona!\n", kRequests)) << server.errors();
  syncWith(alice);
  // The server writes its console once idle, which may come after the answer.
  const std::string answered = "[SERVER] A responder ao Cliente " + alice.fifo();
  ASSERT_TRUE(server.waitForOutput(answered)) << server.output();
  EXPECT_EQ(server.output(), std::string(kStarted) + expected + answered);
  EXPECT_EQ(server.errors(), "server: dropped 10 stray bytes before a request\n");
}

// ---------------------------------------------------------------- 2. field widths

TEST(HostileFields, AFifoOrCommandWithoutItsNulIsDropped) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  FifoReader answers(alice.fifo());
  Request r = alice.request(CMD_PING);
  std::memset(r.fifo + alice.fifo().size(), '9', sizeof r.fifo - alice.fifo().size());
  alice.send(r);
  ASSERT_TRUE(server.waitForErrors("the fifo field has no terminating NUL")) << server.errors();

  r = alice.request(CMD_PING);
  std::memset(r.command + 4, ' ', sizeof r.command - 4);
  alice.send(r);
  ASSERT_TRUE(server.waitForErrors("the command field has no terminating NUL")) << server.errors();

  r = alice.request(CMD_REGISTER, "ana\n");
  std::memset(r.command, 'r', sizeof r.command);
  std::memcpy(r.command, "register", 8);
  alice.send(r);
  ASSERT_TRUE(waitUntil([&] { return occurrences(server.errors(), "no terminating NUL") == 3; }));

  EXPECT_EQ(answers.drain(), "");
  answers.close();
  syncWith(alice);
  EXPECT_EQ(server.output().find(kAdded), std::string::npos);
}

TEST(HostileFields, ATextThatFillsItsFieldIsReadToTheFieldsEndOnly) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  Request r = alice.request(CMD_SEND);
  std::memset(r.text, 'y', sizeof r.text);
  alice.send(r);
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_EQ(server.output(),
            std::string(kStarted) + "funciona!\n" + std::string(sizeof r.text, 'y') +
                "\n[SERVER] O servidor vai desligar\n[SERVER] SERVIDOR DESLIGADO\n");
}

// ---------------------------------------------------------------- 3. answer targets

// An answer goes only into a FIFO named exactly as a client's, in this
// directory, and never through a symbolic link. Each case names a file in
// the way; none of them is written, created or changed.
TEST(HostileTargets, AnswersGoOnlyIntoAClientFifoInThisDirectory) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir("run", 0700), 0);
  const std::string outside = dir.path() + "/";
  writeFile(outside + "file", "keep");
  ASSERT_EQ(::mkfifo((outside + "fifo").c_str(), 0600), 0);
  ScopedChdir into("run");
  ServerProcess server;
  FifoReader behindLink(outside + "fifo");

  RawClient asFile(false), linkToFifo(false), linkToFile(false), dangling(false), asDir(false);
  std::ofstream(asFile.fifo()) << "content";
  ASSERT_EQ(::symlink((outside + "fifo").c_str(), linkToFifo.fifo().c_str()), 0);
  ASSERT_EQ(::symlink((outside + "file").c_str(), linkToFile.fifo().c_str()), 0);
  ASSERT_EQ(::symlink("../made-by-server", dangling.fifo().c_str()), 0);
  ASSERT_EQ(::mkdir(asDir.fifo().c_str(), 0700), 0);
  RawClient other;  // a live process for the pid of the names that are no client's

  const struct {
    std::string fifo;
    int32_t pid;
  } targets[] = {
      {asFile.fifo(), asFile.pid()},
      {linkToFifo.fifo(), linkToFifo.pid()},
      {linkToFile.fifo(), linkToFile.pid()},
      {dangling.fifo(), dangling.pid()},
      {asDir.fifo(), asDir.pid()},
      {"../x", other.pid()},
      {outside + "y", other.pid()},
      {"QZcliente_12abc", other.pid()},
      {"QZcliente_" + std::to_string(other.pid()) + "/../z", other.pid()},
  };
  std::vector<std::string> watched = {outside + "file", outside + "fifo", outside + "x",
                                      outside + "y", outside + "made-by-server"};
  for (const auto& t : targets) watched.push_back(t.fifo);
  std::vector<FileState> before;
  for (const std::string& path : watched) before.push_back(fileState(path));
  const std::set<std::string> namesBefore = namesIn("."), outsideBefore = namesIn(outside);

  for (const auto& t : targets) {
    const Request ping = makeRequest(t.fifo, t.pid, CMD_PING);
    const Request reg =
        makeRequest(t.fifo, t.pid, CMD_REGISTER, "n" + std::to_string(t.pid) + "\n");
    other.send(ping);
    other.send(reg);
  }
  syncWith(other);

  for (size_t i = 0; i < watched.size(); ++i) {
    EXPECT_TRUE(fileState(watched[i]) == before[i]) << watched[i] << " changed";
  }
  EXPECT_EQ(behindLink.drain(), "") << "an answer went through a symbolic link";
  std::set<std::string> namesAfter = namesIn(".");
  namesAfter.erase(other.fifo());
  std::set<std::string> expectedHere = namesBefore;
  expectedHere.erase(other.fifo());
  EXPECT_EQ(namesAfter, expectedHere);
  EXPECT_EQ(namesIn(outside), outsideBefore);
  const std::string errors = server.errors();
  EXPECT_NE(errors.find(asFile.fifo() + ": not a FIFO"), std::string::npos) << errors;
  EXPECT_NE(errors.find(linkToFifo.fifo() + ": open: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("ignored ping from ../x: not a client FIFO name"), std::string::npos)
      << errors;
  EXPECT_TRUE(server.running());
}

// ---------------------------------------------------------------- 4. who may register

// The statuses of the answers that `answers` has been given since the last call.
std::vector<int32_t> statuses(FifoReader& answers) {
  const std::string bytes = answers.drain();
  std::vector<int32_t> out;
  for (size_t at = 0; at + sizeof(Reply) <= bytes.size(); at += sizeof(Reply)) {
    Reply reply;
    std::memcpy(&reply, bytes.data() + at, sizeof reply);
    out.push_back(reply.status);
  }
  if (bytes.size() % sizeof(Reply) != 0) ADD_FAILURE() << "a part of an answer: " << bytes.size();
  return out;
}

using Statuses = std::vector<int32_t>;

// A refused register is answered, with a status that is neither added nor
// taken, wherever its pid owns its FIFO, so that the client does not wait;
// where they disagree, the FIFO's owner may not have sent it, and where its
// process has ended, no reader will come: those get no answer. Nothing is registered either way.
// The server's own pid is among the refused, so that shut-down does not end it by its own signal.
TEST(HostileRegister, ARefusedRegisterIsAnsweredWhereItsPidOwnsItsFifo) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno, dead, carla;
  dead.kill();  // its FIFO stays, its pid names no process now
  const IdleThread thread;
  const bool root = ::geteuid() == 0;
  UidChild stranger;
  if (root) {
    ASSERT_TRUE(stranger.become(65534));
  }
  const auto self = static_cast<int32_t>(server.pid());
  const auto own = [](int32_t pid) {
    return makeRequest(clientFifoName(pid), pid, CMD_REGISTER, "x\n");
  };
  const std::string selfPid = std::to_string(self), threadId = std::to_string(thread.tid());
  const std::string strangerPid = std::to_string(stranger.pid());
  const struct {
    const char* name;
    Request request;
    std::string reason;
    bool answered;
    bool rootOnly = false;
  } table[] = {
      {"pid 0", makeRequest(alice.fifo(), 0, CMD_REGISTER, "ana\n"), "pid 0 does not own that FIFO",
       false},
      {"pid -1", makeRequest(alice.fifo(), -1, CMD_REGISTER, "ana\n"),
       "pid -1 does not own that FIFO", false},
      {"another live pid", makeRequest(alice.fifo(), bruno.pid(), CMD_REGISTER, "ana\n"),
       "pid " + std::to_string(bruno.pid()) + " does not own that FIFO", false},
      {"FIFO name with a leading zero",
       makeRequest("QZcliente_0" + std::to_string(alice.pid()), alice.pid(), CMD_REGISTER, "ana\n"),
       "not a client FIFO name", false},
      {"no such process", dead.request(CMD_REGISTER, "morto\n"),
       "no process " + std::to_string(dead.pid()), false},
      {"name of 100 bytes", alice.request(CMD_REGISTER, std::string(100, 'n') + "\n"),
       "a name of 100 bytes (at most 99)", true},
      {"name of 1266 bytes", alice.request(CMD_REGISTER, std::string(1266, 'n') + "\n"),
       "a name of 1266 bytes", true},
      {"the server's own pid", own(self), "pid " + selfPid + " is the server itself", true},
      {"a thread", own(thread.tid()), "pid " + threadId + " names a thread, not a process", true},
      {"another user's process", own(stranger.pid()),
       "process " + strangerPid + " runs as uid 65534, not as the server's uid 0", true, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && !root) continue;
    const std::string fifo(c.request.fifo);
    if (!exists(fifo)) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
    }
    FifoReader answers(fifo), others(alice.fifo() == fifo ? dead.fifo() : alice.fifo());
    const size_t errorsFrom = server.errors().size();
    carla.send(c.request);
    syncWith(carla);
    EXPECT_NE(server.errors().find("refused register from " + visible(fifo) + ": " + c.reason,
                                   errorsFrom),
              std::string::npos)
        << server.errors().substr(errorsFrom);
    EXPECT_EQ(statuses(answers), c.answered ? Statuses{REG_REFUSED} : Statuses{});
    EXPECT_EQ(others.drain(), "");
  }
  EXPECT_EQ(server.output().find(kAdded), std::string::npos);
  EXPECT_EQ(listUsers(server, carla), std::vector<std::string>{});

  // The longest name that fits is taken.
  const auto reply = alice.ask(CMD_REGISTER, std::string(99, 'n') + "\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, REG_ADDED);
  EXPECT_TRUE(servesAClient(server));
  alice.send(CMD_SHUTDOWN);
  EXPECT_EQ(server.waitExit(), 0) << "ended by signal " << server.termSignal();
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_FALSE(fileState(SERVER_FIFO).exists);
}

// The client program, run by another user than the server's, hears of its
// refusal at once, and ends as it does on any unexpected answer.
TEST(HostileRegister, AClientOfAnotherUserIsToldAtOnceAndEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a client as another user";
  ScopedTempDir dir;
  ServerProcess server;
  // Only the real uid changes, so that the server can still open its FIFO.
  ClientProcess stranger = ClientProcess::after("exec setpriv --ruid=65534 \"$0\"");
  ASSERT_TRUE(stranger.waitForOutput(kNamePrompt)) << stranger.output();
  stranger.typeLine("ana");
  EXPECT_EQ(stranger.waitExit(), 1) << stranger.output();
  EXPECT_EQ(stranger.output(),
            std::string(kNamePrompt) + "[ERROR] Erro inesperado...\nA sair...\n");
  EXPECT_NE(server.errors().find("refused register from " + stranger.fifo() + ": process " +
                                 std::to_string(stranger.pid()) +
                                 " runs as uid 65534, not as the server's uid 0"),
            std::string::npos)
      << server.errors();
  EXPECT_EQ(qzFiles(), std::vector<std::string>{SERVER_FIFO});
  EXPECT_TRUE(servesAClient(server));
}

// Whether process `pid` holds the FIFO `path` open: what the server looks at.
bool holdsFifo(pid_t pid, const std::string& path) {
  struct stat st = {};
  return ::stat(path.c_str(), &st) == 0 &&
         holdsFile(pid, Fd(), st.st_dev, st.st_ino) == Holding::Yes;
}

// A register made for a process that does not hold its FIFO (a process that
// sleeps, and whose FIFO another holds and reads) is refused with one line,
// and that process is never signalled for it.
TEST(HostileRegister, ARegisterForAProcessThatDoesNotHoldItsFifoIsRefused) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, sleeper(false);
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  const Request forged =
      makeRequest(clientFifoName(sleeper.pid()), sleeper.pid(), CMD_REGISTER, "ghost\n");
  ASSERT_EQ(::mkfifo(forged.fifo, 0600), 0) << std::strerror(errno);
  FifoReader forger(forged.fifo);
  alice.send(forged);
  syncWith(alice);
  EXPECT_EQ(statuses(forger), Statuses{REG_REFUSED});
  const std::string line = "server: refused register from " + std::string(forged.fifo) +
                           ": process " + std::to_string(sleeper.pid()) + " does not hold " +
                           forged.fifo + " open; not registered\n";
  EXPECT_EQ(server.errors(), line);
  EXPECT_EQ(occurrences(server.output(), kAdded), 1U) << "only ana";
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_FALSE(sleeper.endedBySignal(SIGUSR1, 200ms));
  EXPECT_EQ(server.errors(), line);
}

// A client that follows the protocol to the letter opens its FIFO for
// reading only after its register has gone out, and its descriptor shows a
// moment after the server's open has found it: each such client is
// registered.
TEST(HostileRegister, AClientThatOpensItsFifoAfterItsRegisterIsRegistered) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  for (int i = 0; i < 20; ++i) {
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      dieWithParent(parent);
      ::alarm(30);  // a bound on every wait below
      const std::string fifo = clientFifoName(::getpid());
      const Request reg = makeRequest(fifo, ::getpid(), CMD_REGISTER, "l" + fifo + "\n");
      const Fd toServer(::open(SERVER_FIFO, O_WRONLY | O_CLOEXEC));
      if (::mkfifo(fifo.c_str(), 0600) != 0 || !writeRecord(toServer.get(), &reg, sizeof reg)) {
        ::_exit(2);
      }
      Reply reply{};
      const Fd own(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC));
      const bool read =
          readSome(own.get(), &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply);
      (void)::unlink(fifo.c_str());
      ::_exit(read && reply.status == REG_ADDED ? 0 : 3);
    }
    ASSERT_GT(child, 0) << std::strerror(errno);
    int status = 0;
    EXPECT_TRUE(waitUntil([&] { return reapChild(child, false, &status); }, 30s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << i << ": status " << status << "; " << server.errors();
  }
  EXPECT_EQ(server.errors(), "");
}

// While the registering process runs, it may be just finishing its open of
// the FIFO: the server looks again at each open, long before its bound.
TEST(HostileRegister, AProcessThatHoldsItsFifoOnlyAMomentAfterTheAnswersOpenIsRegistered) {
  ScopedTempDir dir;
  LimitedServer server({.answer = 1min, .check = 10s, .checkerGrace = 500ms});
  RawClient alice;
  const pid_t serverPid = server.pid(), parent = ::getpid();
  Fd readyRead, readyWrite;
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    readyRead.reset(ends[0]);
    readyWrite.reset(ends[1]);
  }
  // Ended and its FIFO removed however the test ends.
  struct Child {
    pid_t pid;
    ~Child() {
      if (pid <= 0) return;
      (void)::kill(pid, SIGKILL);
      int status = 0;
      (void)reapChild(pid, true, &status);
      (void)::unlink(clientFifoName(pid).c_str());
    }
  } const child{::fork()};
  if (child.pid == 0) {
    dieWithParent(parent);
    const std::string fifo = clientFifoName(::getpid());
    if (::mkfifo(fifo.c_str(), 0600) != 0) ::_exit(2);
    (void)!::write(readyWrite.get(), "r", 1);
    // Busy until the server has opened the FIFO for the answer, and for a
    // while after, which its first look at the child's descriptors takes a
    // small part of; then it holds the FIFO too.
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!holdsFifo(serverPid, fifo) && std::chrono::steady_clock::now() < giveUp) {
    }
    const auto opened = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - opened < 50ms) {
    }
    const Fd held(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    for (;;) ::pause();
  }
  ASSERT_GT(child.pid, 0) << std::strerror(errno);
  readyWrite.reset();
  char ready = 0;
  ASSERT_EQ(readSome(readyRead.get(), &ready, 1), 1);
  const std::string fifo = clientFifoName(child.pid);
  FifoReader answers(fifo);
  alice.send(makeRequest(fifo, child.pid, CMD_REGISTER, "tardio\n"));
  syncWith(alice);
  EXPECT_EQ(statuses(answers), Statuses{REG_ADDED}) << server.errors();
  EXPECT_EQ(server.errors(), "");
}

// With no descriptor to spare the server cannot look at the process, and
// says so with the reason, in an answer too; with three (the pidfd, the
// FIFO opened for the answer, and the look at what the process holds open)
// it registers, and, as a server started under a limit too low to hold
// pidfds, gives the pidfd back. "No process" is said only of a process that
// is not there.
TEST(HostileRegister, ACheckThatCannotBeMadeIsNamedWithItsReason) {
  ScopedTempDir dir;
  ServerProcess server = ServerProcess::after("ulimit -n 64");
  RawClient alice;
  struct rlimit before = {};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &before), 0) << std::strerror(errno);
  const int free = firstFreeDescriptor(server.pid());
  ASSERT_TRUE(limitDescriptors(server.pid(), static_cast<rlim_t>(free)));
  // The refusal is answered through the descriptor that the server keeps in reserve.
  const auto refused = alice.ask(CMD_REGISTER, "ana\n");
  ASSERT_TRUE(refused) << server.errors();
  EXPECT_EQ(refused->status, REG_REFUSED);
  const std::string pid = std::to_string(alice.pid());
  EXPECT_TRUE(server.waitForErrors("refused register from " + alice.fifo() +
                                   ": cannot check process " + pid + ": Too many open files"))
      << server.errors();
  EXPECT_EQ(server.errors().find("no process"), std::string::npos) << server.errors();

  ASSERT_TRUE(limitDescriptors(server.pid(), static_cast<rlim_t>(free + 3)));
  const auto reply = alice.ask(CMD_REGISTER, "ana\n");
  ASSERT_TRUE(reply) << server.errors();
  EXPECT_EQ(reply->status, REG_ADDED);
  ASSERT_TRUE(limitDescriptors(server.pid(), before.rlim_cur));
  EXPECT_TRUE(servesAClient(server));
}

// The server holds a pidfd for at most 64 registered processes, and for no
// more than its descriptor limit leaves beside 64 spare ones; the processes
// beyond are looked at afresh, and still registered and signalled.
TEST(HostileRegister, PidfdsAreHeldForAtMost64Processes) {
  constexpr size_t kProcesses = 70;
  const struct {
    const char* name;
    std::string shell;  // run before the server starts
    size_t held;
  } table[] = {
      {"the usual limit", "ulimit -n 1024", 64},
      {"a limit of 100", "ulimit -n 100", 36},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    ScopedTempDir dir;
    ServerProcess server = ServerProcess::after(c.shell);
    std::vector<std::unique_ptr<RawClient>> clients;
    syncWith(*clients.emplace_back(std::make_unique<RawClient>()));
    const size_t before = openDescriptors(server.pid()).size();
    for (size_t i = 0; i < kProcesses; ++i) {
      RawClient& client = *clients.emplace_back(std::make_unique<RawClient>());
      const auto reply = client.ask(CMD_REGISTER, "u" + std::to_string(i) + "\n");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, REG_ADDED);
    }
    EXPECT_EQ(openDescriptors(server.pid()).size(), before + c.held);
    clients.front()->send(CMD_SHUTDOWN);
    ASSERT_EQ(server.waitExit(), 0);
    for (size_t i = 1; i <= kProcesses; ++i) {
      EXPECT_TRUE(clients[i]->endedBySignal(SIGUSR1)) << clients[i]->fifo();
    }
    EXPECT_EQ(server.errors(), "");
  }
}

TEST(HostileRegister, ShutdownSignalsOnlyClientsThatAreStillAlive) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
  bruno.kill();
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  // A client that has ended is passed over without a word.
  EXPECT_EQ(server.errors(), "");
}

// Where a seccomp filter refuses pidfd_open, no process can be told from a
// later one with its pid: every register is refused with the reason, and the
// server serves on and shuts down as ever.
TEST(HostileRegister, WithoutPidfdOpenRegistersAreRefusedWithTheReason) {
  runInChild([] {
    ASSERT_TRUE(refusePidfdOpen(EPERM));
    ScopedTempDir dir;
    ServerProcess server;
    RawClient bruno;
    const auto refused = bruno.ask(CMD_REGISTER, "bruno\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, REG_REFUSED);
    EXPECT_NE(
        server.errors().find("refused register from " + bruno.fifo() + ": cannot check process " +
                             std::to_string(bruno.pid()) + ": Operation not permitted"),
        std::string::npos)
        << server.errors();
    EXPECT_EQ(listUsers(server, bruno), std::vector<std::string>{});
    bruno.send(CMD_SHUTDOWN);
    EXPECT_EQ(server.waitExit(), 0);
  });
}

// A registered process that has since taken another user's uid is refused
// when it registers again, and not signalled at shut-down; with a pidfd held
// for it and, with the descriptor limit too low for that, without.
TEST(HostileRegister, AClientThatTurnsToAnotherUserIsNeitherRegisteredNorSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a process of another user";
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    ScopedTempDir dir;
    ServerProcess server = held ? ServerProcess() : ServerProcess::after("ulimit -n 64");
    RawClient alice;
    UidChild turned(true);
    const Request ana = makeRequest(turned.fifo(), turned.pid(), CMD_REGISTER, "ana\n");
    FifoReader answers(ana.fifo);
    alice.send(ana);
    ASSERT_TRUE(alice.ask(CMD_REGISTER, "alice\n"));
    ASSERT_TRUE(turned.become(65534));
    Request again = ana;
    putField(again.text, "ana2\n");
    alice.send(again);
    syncWith(alice);
    EXPECT_EQ(statuses(answers), (Statuses{REG_ADDED, REG_REFUSED}));
    const std::string pid = std::to_string(turned.pid());
    EXPECT_NE(
        server.errors().find("process " + pid + " runs as uid 65534, not as the server's uid 0"),
        std::string::npos)
        << server.errors();
    alice.send(CMD_SHUTDOWN);
    ASSERT_EQ(server.waitExit(), 0);
    EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
    EXPECT_FALSE(turned.endedBySignal(SIGUSR1, 200ms));
    EXPECT_NE(server.errors().find("did not signal pid " + pid +
                                   ": it runs as uid 65534 now, not as uid 0"),
              std::string::npos)
        << server.errors();
  }
}

// ---------------------------------------------------------------- 4b. who may leave or be greeted

// The line by which the server ignores `command` from `fifo` with `pid`.
std::string notOwned(std::string_view command, const std::string& fifo, pid_t pid) {
  return "ignored " + std::string(command) + " from " + fifo + ": pid " + std::to_string(pid) +
         " does not own that FIFO";
}

// A "leaving" that names a client's FIFO with another pid, a live one or one
// of no process, removes nobody: the client keeps its name, its greeting and
// the shut-down signal.
TEST(HostileSender, ALeavingWhosePidDoesNotOwnItsFifoRemovesNobody) {
  ScopedTempDir dir;
  ServerProcess server;
  ClientProcess ana, bob;
  ASSERT_TRUE(ana.registerAs("ana"));
  ASSERT_TRUE(bob.registerAs("bob"));
  RawClient gone;
  gone.kill();
  for (const pid_t pid : {bob.pid(), gone.pid()}) {
    writeRaw(bytesOf(makeRequest(ana.fifo(), pid, CMD_LEAVING)));
    ASSERT_TRUE(server.waitForErrors(notOwned(CMD_LEAVING, ana.fifo(), pid))) << server.errors();
  }
  EXPECT_EQ(server.output().find("[SERVER] Cliente desligado...\n"), std::string::npos)
      << server.output();
  ClientProcess third;
  ASSERT_TRUE(third.waitForOutput(kNamePrompt));
  third.typeLine("ana");
  EXPECT_TRUE(third.waitForOutput("[ERROR] Nome de Utilizador ja existente\n")) << third.output();
  third.typeEof();
  EXPECT_EQ(third.waitExit(), 0);
  EXPECT_EQ(ana.command("ping"), ana.greeting("ana") + "> ");
  EXPECT_TRUE(servesAClient(server));
  bob.typeLine("shutdown");
  EXPECT_EQ(ana.waitExit(), 0) << ana.output();
  EXPECT_TRUE(ana.output().ends_with(kCloseapp)) << ana.output();
  EXPECT_EQ(server.waitExit(), 0) << server.errors();
}

// A "ping" whose pid does not own its FIFO gets no answer: not one that would
// hold the server while no one reads that FIFO, nor one that its owner,
// waiting for the answer to its own register, would take for that answer.
TEST(HostileSender, APingWhosePidDoesNotOwnItsFifoIsNotAnswered) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient unread, forger;
  writeRaw(bytesOf(makeRequest(unread.fifo(), forger.pid(), CMD_PING)));
  ASSERT_TRUE(server.waitForErrors(notOwned(CMD_PING, unread.fifo(), forger.pid())))
      << server.errors();

  ClientProcess client;
  ASSERT_TRUE(client.waitForOutput(kNamePrompt));
  stopServer(server);
  writeRaw(bytesOf(makeRequest(client.fifo(), forger.pid(), CMD_PING)));
  client.typeLine("ana");
  ASSERT_TRUE(waitUntil([] { return queuedInServerFifo() == 2 * sizeof(Request); }));
  server.signal(SIGCONT);
  ASSERT_TRUE(client.waitForOutput(std::string(kRegistered) + "> "))
      << client.output() << server.errors();
  EXPECT_TRUE(server.waitForErrors(notOwned(CMD_PING, client.fifo(), forger.pid())))
      << server.errors();
  EXPECT_EQ(client.command("ping"), client.greeting("ana") + "> ");
  // The console line reaches the terminal after the answer does.
  EXPECT_TRUE(server.waitForOutput("[SERVER] A responder ao Cliente " + client.fifo()));
  EXPECT_EQ(occurrences(server.output(), "[SERVER] A responder ao Cliente "), 1U)
      << server.output();
  client.typeLine("sair");
  EXPECT_EQ(client.waitExit(), 0) << client.output();
  EXPECT_TRUE(servesAClient(server));
}

// ---------------------------------------------------------------- 5. answers nobody collects

// A live client that never opens its FIFO for the answer holds the server
// for the bound, once: later answers to it are dropped at once, with no
// further line, until it is seen reading again.
TEST(HostileAnswers, AClientThatNeverOpensItsFifoHoldsTheServerOnceForTheBound) {
  ScopedTempDir dir;
  LimitedServer server({.answer = 50ms, .check = 10s, .checkerGrace = 500ms});
  RawClient victim, alice;
  victim.send(CMD_PING);  // and it stays, with its FIFO and no reader
  syncWith(alice);
  const std::string timedOut =
      "dropped the answer to " + victim.fifo() + ": no reader within 50 ms\n";
  EXPECT_NE(server.errors().find(timedOut), std::string::npos) << server.errors();

  // Each further wait would end in a line of its own.
  for (int i = 0; i < 5; ++i) {
    victim.send(CMD_PING);
    victim.send(CMD_REGISTER, "v" + std::to_string(i) + "\n");
  }
  syncWith(alice);
  EXPECT_EQ(occurrences(server.errors(), timedOut), 1U) << server.errors();
  {
    FifoReader reading(victim.fifo());
    victim.send(CMD_PING);
    syncWith(alice);
    EXPECT_EQ(reading.drain().size(), sizeof(Reply)) << "a client that reads is answered";
  }
  victim.send(CMD_PING);
  syncWith(alice);
  EXPECT_EQ(occurrences(server.errors(), timedOut), 2U) << "seen reading, it is waited for again";
  EXPECT_EQ(listUsers(server, alice), std::vector<std::string>{});
}

// A FIFO that turns into something that no reader can ever open while the
// server waits for its reader ends the wait at once: waiting would not mend it.
TEST(HostileAnswers, AFifoThatBecomesAFileEndsTheWaitAtOnce) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  alice.send(CMD_PING);  // alice lives on, and never reads
  ASSERT_TRUE(waitUntil([&] { return holdsOpen(server.pid(), alice.fifo()); }));
  writeFile("file", "data\n");
  ASSERT_EQ(::rename("file", alice.fifo().c_str()), 0) << std::strerror(errno);
  syncWith(bruno);
  EXPECT_NE(server.errors().find("dropped the answer to " + alice.fifo() + ": not a FIFO\n"),
            std::string::npos)
      << server.errors();
  EXPECT_EQ(readFile(alice.fifo()), "data\n");
}

TEST(HostileAnswers, AReaderThatLeavesBeforeTheWriteDoesNotEndTheServer) {
  ScopedTempDir dir;
  ServerProcess server;
  // The write into a FIFO whose reader has gone fails instead of killing us.
  const auto ignored = ignoredSignals(server.pid());
  ASSERT_TRUE(ignored);
  EXPECT_TRUE(*ignored & (uint64_t{1} << (SIGPIPE - 1))) << "SIGPIPE is not ignored";

  // The server waits for a reader; one comes and goes at once, so the write
  // that follows finds no reader (or, if the server was quicker, goes into a
  // FIFO that is then dropped). It is not waited for again.
  RawClient alice, bruno;
  for (int i = 0; i < 20; ++i) {
    alice.send(CMD_PING);
    ASSERT_TRUE(waitUntil([&] { return holdsOpen(server.pid(), alice.fifo()); }));
    FifoReader(alice.fifo()).close();
    syncWith(bruno);
  }
  EXPECT_TRUE(server.running());
  EXPECT_EQ(server.errors().find("no reader within"), std::string::npos) << server.errors();
}

// A client that holds its FIFO open and full: the answer does not fit, and
// the server drops it instead of waiting in the write.
TEST(HostileAnswers, AFullClientFifoDoesNotHoldTheServer) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  const Fd filler(::open(alice.fifo().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(filler.valid()) << std::strerror(errno);
  const std::string block(4096, 'f');
  while (::write(filler.get(), block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
  alice.send(CMD_PING);
  syncWith(bruno);  // a write that waited would wait for good
  EXPECT_NE(server.errors().find("dropped the answer to " + alice.fifo() + ": write: "),
            std::string::npos)
      << server.errors();
}

// ---------------------------------------------------------------- 6. control bytes

TEST(HostileText, ControlBytesAreShownEscapedAndNamesKeptExact) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  const std::string name =
      "a\x1b[31mb\xc2\x9b"
      "c Olá\x07";
  ASSERT_TRUE(alice.ask(CMD_REGISTER, name + "\n"));
  const auto reply = alice.ask(CMD_PING);
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(reply->message), "[SV] Olá " + name + " (" + alice.fifo() + ")\n");
  EXPECT_EQ(listUsers(server, alice), std::vector<std::string>{"Nome: a\\x1b[31mb\\xc2\\x9bc "
                                                               "Olá\\x07, Fifo: " +
                                                               alice.fifo()});
  alice.send(CMD_SEND, "\x1b]0;titulo\x07 ok\n");
  alice.send(CMD_VERIFICA, "\x1b[2J");
  const std::string badFifo = "QZ\x1b[H\x1b[2J";
  RawClient(false).send(makeRequest(badFifo, alice.pid(), CMD_LEAVING));
  RawClient(false).send(makeRequest(badFifo, alice.pid(), CMD_PING));
  RawClient(false).send(makeRequest(badFifo, alice.pid(), CMD_REGISTER, "x\n"));
  // Each diagnostic goes out after the console output before it.
  ASSERT_TRUE(server.waitForErrors("refused register from QZ")) << server.errors();

  const std::string out = server.output(), errors = server.errors();
  EXPECT_NE(out.find("funciona!\n\\x1b]0;titulo\\x07 ok\\x0a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[SERVER] A verificar '\\x1b[2J'\n"), std::string::npos) << out;
  EXPECT_NE(errors.find("leaving from QZ\\x1b[H\\x1b[2J"), std::string::npos) << errors;
  EXPECT_NE(errors.find("ignored ping from QZ\\x1b[H\\x1b[2J"), std::string::npos) << errors;
  EXPECT_NE(errors.find("refused register from QZ\\x1b[H\\x1b[2J"), std::string::npos) << errors;
  for (const std::string& text : {out, errors}) {
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << visible(text);
    EXPECT_EQ(text.find('\x07'), std::string::npos) << visible(text);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << visible(text);
  }
}

// ---------------------------------------------------------------- 7. the server FIFO

TEST(HostileStart, TakesOverAFifoThatADeadServerLeftBehind) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo(SERVER_FIFO, 0644), 0);
  ServerProcess server;
  ASSERT_TRUE(server.running()) << server.output() << server.errors();
  struct stat st = {};
  ASSERT_EQ(::lstat(SERVER_FIFO, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  RawClient alice;
  syncWith(alice);
  // Once it runs, the FIFO is its own and a further server is refused.
  PtyProcess second({QZ_SERVER_BIN});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(second.output(), "[SERVIDOR] Ja existe um servidor!\n");
  syncWith(alice);
}

TEST(HostileStart, TakesOverTheFifoOfAServerThatWasKilled) {
  ScopedTempDir dir;
  {
    ServerProcess killed;
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.waitExit(), std::nullopt);
    EXPECT_EQ(killed.termSignal(), SIGKILL);
  }
  ASSERT_TRUE(fileState(SERVER_FIFO).exists) << "a killed server removes nothing";
  ServerProcess server;
  RawClient alice;
  const auto reply = alice.ask(CMD_REGISTER, "ana\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, REG_ADDED);
  alice.send(CMD_SHUTDOWN);
  EXPECT_EQ(server.waitExit(), 0);
  EXPECT_FALSE(fileState(SERVER_FIFO).exists);
}

// Its FIFO removed by hand while it runs, a server leaves the name alone at
// shut-down: by then it may belong to a later server.
TEST(HostileStart, AServerWhoseFifoWasRemovedLeavesALaterServersFifoAlone) {
  ScopedTempDir dir;
  ServerProcess first;
  ASSERT_EQ(::unlink(SERVER_FIFO), 0);
  ServerProcess second;
  first.signal(SIGTERM);
  EXPECT_EQ(first.waitExit(), 0);
  EXPECT_TRUE(fileState(SERVER_FIFO).exists) << "the first server removed the second one's FIFO";
  RawClient alice;
  syncWith(alice);
}

// Anything but a live server's FIFO or one that a server left behind is
// named, with what to do, and left as it is; the server ends with status 1.
TEST(HostileStart, AnyOtherFileNamedLikeTheServerFifoIsNamedAndLeftAlone) {
  const std::string remove = ", not a server's FIFO; remove it to start a server here\n";
  const struct {
    const char* name;
    void (*make)();
    std::string error;
    bool rootOnly = false;
  } table[] = {
      {"regular file", [] { std::ofstream(SERVER_FIFO) << "dados"; },
       "QZservidor is a regular file" + remove},
      {"empty regular file", [] { std::ofstream{SERVER_FIFO}; },
       "QZservidor is a regular file" + remove},
      {"directory", [] { (void)::mkdir(SERVER_FIFO, 0700); }, "QZservidor is a directory" + remove},
      {"symbolic link to a FIFO",
       [] {
         (void)::mkfifo("other", 0600);
         (void)::symlink("other", SERVER_FIFO);
       },
       "QZservidor is a symbolic link" + remove},
      {"symbolic link to a file",
       [] {
         std::ofstream("target") << "dados";
         (void)::symlink("target", SERVER_FIFO);
       },
       "QZservidor is a symbolic link" + remove},
      {"dangling symbolic link", [] { (void)::symlink("nowhere", SERVER_FIFO); },
       "QZservidor is a symbolic link" + remove},
      {"socket",
       [] {
         const Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, SERVER_FIFO);
         (void)::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
       },
       "QZservidor is a socket" + remove},
      {"FIFO of another user",
       [] {
         (void)::mkfifo(SERVER_FIFO, 0600);
         (void)::chown(SERVER_FIFO, 65534, 65534);
       },
       "QZservidor is a FIFO of uid 65534, not of this server's uid " +
           std::to_string(::geteuid()) + "; remove it to start a server here\n",
       true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    ScopedTempDir dir;
    c.make();
    const FileState before = fileState(SERVER_FIFO);
    ASSERT_TRUE(before.exists);
    const std::set<std::string> names = namesIn(".");
    {
      PtyProcess server({QZ_SERVER_BIN});
      EXPECT_EQ(server.waitExit(), 1);
      EXPECT_EQ(server.output(), "");
      EXPECT_EQ(server.errors(), "server: " + c.error);
    }
    EXPECT_TRUE(fileState(SERVER_FIFO) == before);
    EXPECT_EQ(namesIn("."), names);
    // Once it is gone, a server starts here and serves.
    ASSERT_TRUE(fs::remove(SERVER_FIFO));
    ServerProcess server;
    EXPECT_TRUE(servesAClient(server));
  }
}

// A server that cannot set up the waits of its loop (no descriptor is left
// for them) says why and ends with status 1, without a greeting, and
// removes the FIFO that it made; a server started later serves.
TEST(HostileStart, ASetUpThatFailsEndsWithStatusOneBeforeTheGreeting) {
  ScopedTempDir dir;
  {
    PtyProcess server({"/bin/sh", "-c", "ulimit -n 5 && exec \"$0\"", QZ_SERVER_BIN});
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_EQ(server.output(), "");
    EXPECT_EQ(server.errors(),
              "server: cannot open QZservidor again to wait on it: Too many open files\n");
  }
  EXPECT_FALSE(exists(SERVER_FIFO));
  ServerProcess server;
  EXPECT_TRUE(servesAClient(server));
}

TEST(HostileStart, CreatesItsFifoWithMode0600WhateverTheUmask) {
  ScopedTempDir dir;
  const mode_t previous = ::umask(0);
  ServerProcess server;
  ::umask(previous);
  struct stat st = {};
  ASSERT_EQ(::lstat(SERVER_FIFO, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

// Why strace cannot trace a program here (not installed, or no ptrace in
// this container), or nothing when it can.
std::optional<std::string> whyStraceCannotTrace() {
  FILE* const run = ::popen("strace -o /dev/null true 2>&1", "r");
  if (run == nullptr) return std::string("cannot run strace: ") + std::strerror(errno);
  std::string said;
  char buf[256];
  while (std::fgets(buf, sizeof buf, run) != nullptr) said += buf;
  const int status = ::pclose(run);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return std::string("strace is not installed (scripts/deps installs it for the tests)");
  }
  return "strace cannot trace here: " + said.substr(0, said.find('\n'));
}

// The server under strace, which stops it (SIGSTOP) right after its first
// call of `call` has been made, until the test sends SIGCONT; pid() is the
// server's own. LeakSanitizer cannot work in a traced process, and is off.
PtyProcess serverStoppedAfter(const std::string& call) {
  return PtyProcess({"/bin/sh", "-c",
                     "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" exec strace -D -o /dev/null "
                     "-e trace=" +
                         call + " -e inject=" + call + ":signal=SIGSTOP:when=1 \"$0\"",
                     QZ_SERVER_BIN});
}

// Whether process `pid` is stopped, by a signal or by its tracer.
bool isStopped(pid_t pid) {
  const auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The state follows the name, which is in parentheses and may hold any byte.
  const size_t end = text ? text->rfind(") ") : std::string::npos;
  return end != std::string::npos &&
         (text->compare(end + 2, 1, "T") == 0 || text->compare(end + 2, 1, "t") == 0);
}

// Whether process `pid` holds a flock on the file with inode `inode`, as
// /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE 4242 fe:01:1234 0 EOF").
bool holdsFlock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string who = " " + std::to_string(pid) + " ";
  const std::string what = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("FLOCK") != std::string::npos && line.find(who) != std::string::npos &&
        line.find(what) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A server held right after it has made its FIFO, before it has opened or
// locked it, while a second server starts: the second serves, and once let
// go the first says that a server runs, and neither removes the FIFO that
// is served nor leaves any other file.
TEST(HostileStart, AServerHeldWhileItMakesItsFifoLeavesItToTheOneThatServes) {
  if (const auto why = whyStraceCannotTrace()) GTEST_SKIP() << *why;
  ScopedTempDir dir;
  PtyProcess held = serverStoppedAfter("mknodat");
  ASSERT_TRUE(waitUntil([&] { return !namesIn(".").empty() && isStopped(held.pid()); }))
      << held.output() << held.errors();
  ServerProcess server;
  held.signal(SIGCONT);
  EXPECT_EQ(held.waitExit(), 1) << held.errors();
  EXPECT_EQ(held.output(), "[SERVIDOR] Ja existe um servidor!\n");
  EXPECT_EQ(held.errors(), "");
  EXPECT_EQ(namesIn("."), std::set<std::string>{SERVER_FIFO});
  EXPECT_TRUE(servesAClient(server));
  EXPECT_EQ(server.errors(), "") << "a FIFO that its server holds passed for one left behind";
}

// A server that takes over a FIFO left behind is held right after it has
// locked it; meanwhile the name goes to a regular file. Let go, the server
// does not serve a FIFO that no client can reach: it finds the file, names
// it and ends, as it would have had it found the file there at first.
TEST(HostileStart, AFifoTakenOverWhoseNameChangesMeanwhileIsNotServed) {
  if (const auto why = whyStraceCannotTrace()) GTEST_SKIP() << *why;
  ScopedTempDir dir;
  ASSERT_EQ(::mkfifo(SERVER_FIFO, 0600), 0) << std::strerror(errno);
  struct stat left = {};
  ASSERT_EQ(::lstat(SERVER_FIFO, &left), 0);
  PtyProcess held = serverStoppedAfter("flock");
  ASSERT_TRUE(waitUntil([&] {
    return holdsFlock(held.pid(), left.st_ino) && isStopped(held.pid());
  })) << held.errors();
  ASSERT_EQ(::unlink(SERVER_FIFO), 0);
  writeFile(SERVER_FIFO, "dados");
  held.signal(SIGCONT);
  EXPECT_EQ(held.waitExit(), 1) << held.output();
  EXPECT_EQ(held.output(), "");
  EXPECT_EQ(held.errors(),
            "server: QZservidor is a regular file, not a server's FIFO; remove it to start a "
            "server here\n");
  EXPECT_EQ(readFile(SERVER_FIFO), "dados");
}

// Of many servers started at once in one directory, exactly one serves, the
// FIFO at the name is the one it reads, and no other says anything but that
// a server runs.
TEST(HostileStart, OfManyServersStartedAtOnceExactlyOneServes) {
  ScopedTempDir dir;
  constexpr int kServers = 8;
  std::vector<std::unique_ptr<PtyProcess>> servers;
  for (int i = 0; i < kServers; ++i) {
    servers.push_back(std::make_unique<PtyProcess>(std::vector<std::string>{QZ_SERVER_BIN}));
  }
  PtyProcess* serving = nullptr;
  int refused = 0;
  for (auto& server : servers) {
    bool started = false;
    ASSERT_TRUE(waitUntil([&] {
      started = server->output().find(kStarted) != std::string::npos;
      return started || !server->running();
    })) << server->output()
        << server->errors();
    if (started) {
      EXPECT_EQ(serving, nullptr) << "two servers serve";
      serving = server.get();
    } else {
      EXPECT_EQ(server->waitExit(), 1);
      EXPECT_EQ(server->output(), "[SERVIDOR] Ja existe um servidor!\n");
      ++refused;
    }
    EXPECT_EQ(server->errors(), "");
  }
  ASSERT_NE(serving, nullptr) << "no server serves";
  EXPECT_EQ(refused, kServers - 1);
  EXPECT_EQ(namesIn("."), std::set<std::string>{SERVER_FIFO});
  EXPECT_TRUE(servesAClient(*serving));
}

TEST(HostileSignals, TerminationSignalsEndTheServerThroughTheOrderlyShutdown) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    ScopedTempDir dir;
    ServerProcess server;
    RawClient alice, bruno;
    ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
    ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
    server.signal(sig);
    ASSERT_EQ(server.waitExit(), 0) << "ended by signal " << server.termSignal();
    EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
    EXPECT_TRUE(bruno.endedBySignal(SIGUSR1));
    EXPECT_TRUE(server.output().ends_with(
        "[SERVER] O servidor vai desligar\n[SERVER] SERVIDOR DESLIGADO\n"))
        << server.output();
    EXPECT_FALSE(fileState(SERVER_FIFO).exists);
  }
}

// A termination signal while the server waits for a live client to open its FIFO
// for an answer ends the wait, and then the server.
TEST(HostileSignals, ATerminationSignalEndsTheWaitForAnAnswersReader) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
  alice.send(CMD_PING);  // and never reads the answer
  ASSERT_TRUE(waitUntil([&] { return holdsOpen(server.pid(), alice.fifo()); }));
  server.signal(SIGTERM);
  ASSERT_EQ(server.waitExit(), 0) << "ended by signal " << server.termSignal();
  EXPECT_EQ(server.errors(),
            "server: dropped the answer to " + alice.fifo() + ": a stop signal came first\n");
  EXPECT_TRUE(bruno.endedBySignal(SIGUSR1));
  EXPECT_FALSE(fileState(SERVER_FIFO).exists);
}

TEST(HostileSignals, ClosingTheTerminalEndsTheServerThroughTheOrderlyShutdown) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  server.closeTerminal();  // the hang-up reaches the server as SIGHUP
  EXPECT_EQ(server.waitExit(), 0) << "ended by signal " << server.termSignal();
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_FALSE(fileState(SERVER_FIFO).exists);
}

// SIGUSR1 and SIGUSR2 (the shut-down's own signal, sent to the server by
// mistake) are ignored with one line that names the signal and its sender:
// the server serves on, and its FIFO stays until an orderly shut-down.
TEST(HostileSignals, UserSignalsAreIgnoredWithALine) {
  for (const int sig : {SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(strsignal(sig));
    ScopedTempDir dir;
    ServerProcess server;
    RawClient alice;
    ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
    server.signal(sig);
    const std::string line = std::string("server: ignored SIG") + sigabbrev_np(sig) + " from pid " +
                             std::to_string(::getpid()) + "\n";
    EXPECT_TRUE(server.waitForErrors(line)) << server.errors();
    syncWith(alice);
    EXPECT_TRUE(server.running());
    EXPECT_TRUE(exists(SERVER_FIFO));
    alice.send(CMD_SHUTDOWN);
    EXPECT_EQ(server.waitExit(), 0) << "ended by signal " << server.termSignal();
    EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
    EXPECT_EQ(server.errors(), line);
    EXPECT_FALSE(exists(SERVER_FIFO));
  }
}

// ---------------------------------------------------------------- a flood

TEST(HostileFlood, GarbageAtHighRateDoesNotStopTheServer) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  std::mt19937 random(20240601);
  const auto byte = [&] { return static_cast<char>(random() & 0xFF); };
  const char* words[] = {"register", "ping", "list", "send", "leaving", "Shutdown", "?"};
  std::string piece;
  for (int i = 0; i < 3000; ++i) {
    if (i % 2 == 0) {
      // Random bytes of any size a single write carries whole.
      piece.resize(1 + random() % 4096);
      std::generate(piece.begin(), piece.end(), byte);
    } else {
      // A whole record with a known word and fields of random bytes.
      Request r{};
      std::generate_n(reinterpret_cast<char*>(&r), sizeof r, byte);
      putField(r.command, words[random() % std::size(words)]);
      r.fifo[random() % sizeof r.fifo] = '\0';
      piece.assign(reinterpret_cast<const char*>(&r), sizeof r);
    }
    for (;;) {
      const ssize_t done = ::write(fd.get(), piece.data(), piece.size());
      if (done == static_cast<ssize_t>(piece.size())) break;
      ASSERT_TRUE(done < 0 && (errno == EAGAIN || errno == EINTR)) << std::strerror(errno);
      (void)server.output();  // keep its terminal drained while it catches up
      pollfd wait{fd.get(), POLLOUT, 0};
      (void)::poll(&wait, 1, 10);  // only a pause before the next try
    }
  }
  fd.reset();

  // A good ping, answered once the server is through; its output is read
  // meanwhile so that it never waits on a full terminal.
  FifoReader answers(alice.fifo());
  alice.send(CMD_PING);
  std::string answer;
  EXPECT_TRUE(waitUntil(
      [&] {
        (void)server.output();
        answer += answers.drain();
        return answer.size() >= sizeof(Reply);
      },
      60s));
  ASSERT_EQ(answer.size(), sizeof(Reply));
  Reply reply;
  std::memcpy(&reply, answer.data(), sizeof reply);
  EXPECT_EQ(std::string(reply.message), "[SV] Olá -ERROR (" + alice.fifo() + ")\n");
  EXPECT_TRUE(server.running());
}

}  // namespace
