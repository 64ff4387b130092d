// The server end to end: the real program on a terminal in a fresh
// directory, driven by stand-in clients that write raw records.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/visible.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

// Runs the server program in a temporary directory for each test, writes request records to it
// through RawClient objects, and checks its answers, console text, error text, exit status and the
// SIGUSR1 it sends. Some requests bring no answer, so a test makes sure they were handled by
// sending an answered one behind them or by waiting for the server to exit, and only then compares
// the output. Tests about queued requests stop the server, let the records pile up in its FIFO and
// continue it. Comparisons of the whole output begin with kStarted, the first line the server
// prints.
constexpr std::string_view kStarted = "[SERVER] Servidor Iniciado!\n";

// Uses lstat, so a symbolic link at that path counts as present even if it points nowhere. A
// failure of any kind reads as absent.
bool serverFifoExists() {
  struct stat st = {};
  return ::lstat(SERVER_FIFO, &st) == 0;
}

// The command words are spelled out here, while the other tests use the CMD_ constants. A changed
// constant would therefore show up in this test even if server and constants still agreed.
TEST(ServerSmoke, StartsAndPings) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  auto reply = alice.ask("register", "ana\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, REG_ADDED);
  reply = alice.ask("ping");
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->message, ("[SV] Olá ana (" + alice.fifo() + ")\n").c_str());
  EXPECT_EQ(listUsers(server, alice), std::vector<std::string>{"Nome: ana, Fifo: " + alice.fifo()});
  alice.send("shutdown");
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_EQ(server.waitExit(), 0);
}

// Every console text of a session, in order and byte for byte, including the
// greeting line that has no line end of its own.
TEST(ServerConsole, PrintsEveryTextOfASessionInOrder) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  // The three asks wait for their answers, which fixes the order of the first console lines. The
  // sends after them are not answered and rely on the FIFO keeping the order in which they were
  // written.
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  ASSERT_TRUE(alice.ask(CMD_PING));
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
  alice.send(CMD_LIST);
  alice.send(CMD_SEND, "olá");
  alice.send(CMD_LEAVING);
  bruno.send(CMD_LIST);
  bruno.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0) << server.output();
  EXPECT_TRUE(bruno.endedBySignal(SIGUSR1));
  // Absence can only be tested by waiting a while, hence the short limit of 100ms. By now the
  // server has exited, so no further signal can come from it.
  EXPECT_FALSE(alice.endedBySignal(SIGUSR1, 100ms)) << "a user who left was signalled";

  const std::string a = alice.fifo(), b = bruno.fifo();
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "[SERVER] Novo utilizador adicionado!\n"
                                 "[SERVER] A responder ao Cliente " +
                                 a +
                                 "[SERVER] Novo utilizador adicionado!\n"
                                 "[SERVER] A listar 2 clientes...\n"
                                 "Nome: ana, Fifo: " +
                                 a +
                                 "\n"
                                 "Nome: bruno, Fifo: " +
                                 b +
                                 "\n"
                                 "funciona!\n"
                                 "olá\n"
                                 "[SERVER] Cliente desligado...\n"
                                 "[SERVER] Cliente removido!\n"
                                 "[SERVER] A listar 1 clientes...\n"
                                 "Nome: bruno, Fifo: " +
                                 b +
                                 "\n"
                                 "[SERVER] O servidor vai desligar\n"
                                 "[SERVER] SERVIDOR DESLIGADO\n");
  EXPECT_EQ(server.errors(), "");
  EXPECT_FALSE(serverFifoExists());
}

TEST(ServerRegister, AddsFreeNamesAndAnswersTakenOnesWithStatusTwo) {
  ScopedTempDir dir;
  ServerProcess server;
  // One client for each row of the table, so the row number is also the client's index. A new row
  // needs a larger array, and the index lists in the signal checks below need a look too.
  RawClient c[7];
  const struct {
    const char* text;
    int32_t status;
  } table[] = {
      {"ana\n", REG_ADDED},
      {"ana\n", REG_NAME_TAKEN},  // nothing printed, nothing added
      {"Ana\n", REG_ADDED},       // differs only in case
      {"anab", REG_NAME_TAKEN},   // the last byte goes, whatever it is: "ana"
      {"\n", REG_ADDED},          // the empty name
      {"\n", REG_NAME_TAKEN},
      {"", REG_NAME_TAKEN},  // an empty text stays empty: the empty name again
  };
  for (size_t i = 0; i < std::size(table); ++i) {
    const auto reply = c[i].ask(CMD_REGISTER, table[i].text);
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->status, table[i].status) << i << ": " << visible(table[i].text);
  }
  // The list shows both that refused rows added nothing and which FIFO each name belongs to: seven
  // attempts leave three users, from rows 0, 2 and 4.
  c[0].send(CMD_LIST);
  c[0].send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "[SERVER] Novo utilizador adicionado!\n"
                                 "[SERVER] Novo utilizador adicionado!\n"
                                 "[SERVER] Novo utilizador adicionado!\n"
                                 "[SERVER] A listar 3 clientes...\n"
                                 "Nome: ana, Fifo: " +
                                 c[0].fifo() + "\nNome: Ana, Fifo: " + c[2].fifo() +
                                 "\nNome: , Fifo: " + c[4].fifo() +
                                 "\n"
                                 "[SERVER] O servidor vai desligar\n"
                                 "[SERVER] SERVIDOR DESLIGADO\n");
  // Only the clients whose names were added are signalled.
  for (const int added : {0, 2, 4}) EXPECT_TRUE(c[added].endedBySignal(SIGUSR1)) << added;
  // Refused clients are not users, even when they asked for a name that somebody else holds, so
  // the shutdown must pass them by.
  for (const int refused : {1, 3, 5, 6}) {
    EXPECT_FALSE(c[refused].endedBySignal(SIGUSR1, 50ms)) << refused;
  }
}

TEST(ServerPing, GreetsByTheNameRegisteredForTheFifo) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, stranger;
  const auto greeting = [](std::string_view name, const RawClient& client) {
    return "[SV] Olá " + std::string(name) + " (" + client.fifo() + ")\n";
  };
  // A ping from a FIFO with no registered name is still answered, with "-ERROR" in place of the
  // name.
  auto reply = stranger.ask(CMD_PING);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->message, greeting("-ERROR", stranger).c_str());
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  reply = alice.ask(CMD_PING);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->message, greeting("ana", alice).c_str());
  // Leaving has no answer to wait for. The ping behind it is read later from the same FIFO, so its
  // greeting already reflects the removal and falls back to "-ERROR".
  alice.send(CMD_LEAVING);
  reply = alice.ask(CMD_PING);
  ASSERT_TRUE(reply);
  EXPECT_STREQ(reply->message, greeting("-ERROR", alice).c_str());
}

// A client that has already ended and removed its FIFO gets no answer, nor
// a name, and the server says nothing about it.
TEST(ServerPing, AnAnswerForAFifoThatIsGoneIsDroppedSilently) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient gone(false), alice;
  gone.send(CMD_PING);
  gone.send(CMD_REGISTER, "ido\n");
  syncWith(alice);
  // The answer and the terminal text reach the test by different ways, so an answered ping does
  // not prove that its console line has been read yet.
  ASSERT_TRUE(server.waitForOutput("[SERVER] A responder ao Cliente " + alice.fifo()));
  // The ping of the vanished client still leaves its console line, which is printed whether or not
  // the answer can be delivered. Its register leaves none: "Novo utilizador adicionado!" is
  // missing.
  EXPECT_EQ(server.output(), std::string(kStarted) + "[SERVER] A responder ao Cliente " +
                                 gone.fifo() + "[SERVER] A responder ao Cliente " + alice.fifo());
  EXPECT_EQ(server.errors(), "");
}

TEST(ServerList, AnEmptyRegistryPrintsOnlyTheCount) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  alice.send(CMD_LIST);
  syncWith(alice);
  ASSERT_TRUE(server.waitForOutput(alice.fifo()));
  // The last line comes from syncWith, whose ping is handled after the list and so marks the end
  // of what the list printed.
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "[SERVER] A listar 0 clientes...\n"
                                 "[SERVER] A responder ao Cliente " +
                                 alice.fifo());
}

TEST(ServerSend, PrintsFuncionaThenTheTextOnItsOwnLine) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  alice.send(CMD_SEND, "palavra");
  // An empty text still gets its own line, which gives the two line ends after the second
  // "funciona!".
  alice.send(CMD_SEND, "");
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "funciona!\npalavra\n"
                                 "funciona!\n\n"
                                 "[SERVER] O servidor vai desligar\n"
                                 "[SERVER] SERVIDOR DESLIGADO\n");
}

TEST(ServerLeaving, RemovesTheUserOfThatFifoOnly) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno, carla;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
  ASSERT_TRUE(carla.ask(CMD_REGISTER, "carla\n"));
  // All three lines must have arrived before the output is measured. One that came later would
  // land behind the offset and shift the text compared below.
  ASSERT_TRUE(server.waitForCount("[SERVER] Novo utilizador adicionado!\n", 3));
  const size_t from = server.output().size();
  bruno.send(CMD_LEAVING);
  EXPECT_EQ(listUsers(server, alice),
            (std::vector<std::string>{"Nome: ana, Fifo: " + alice.fifo(),
                                      "Nome: carla, Fifo: " + carla.fifo()}));
  // Ends with the first letters of the next server line, so the comparison also fails if anything
  // is printed between the removal and what follows it.
  const std::string left = "[SERVER] Cliente desligado...\n[SERVER] Cliente removido!\n[SERVER] A";
  EXPECT_EQ(server.output().substr(from, left.size()), left);
  // The name is free again.
  const auto reply = bruno.ask(CMD_REGISTER, "bruno\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, REG_ADDED);
}

TEST(ServerShutdown, WithNoUsersEndsCleanly) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "[SERVER] O servidor vai desligar\n"
                                 "[SERVER] SERVIDOR DESLIGADO\n");
  EXPECT_FALSE(serverFifoExists());
  // Sending the shutdown does not earn a signal: alice never registered, so the server has nobody
  // to notify.
  EXPECT_FALSE(alice.endedBySignal(SIGUSR1, 50ms));
}

TEST(ServerShutdown, SignalsEveryRegisteredClientAndDropsWhatIsQueued) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient users[3];
  RawClient bystander, late;
  const char* names[] = {"ana\n", "bruno\n", "carla\n"};
  for (size_t i = 0; i < 3; ++i) ASSERT_TRUE(users[i].ask(CMD_REGISTER, names[i]));
  // A second name from the same process: it still gets one signal.
  ASSERT_TRUE(users[0].ask(CMD_REGISTER, "outra\n"));
  // Three clients hold four names, so four lines are due. The snapshot taken next must contain
  // them all, since the final output is compared with it plus the two shutdown lines.
  ASSERT_TRUE(server.waitForCount("[SERVER] Novo utilizador adicionado!\n", 4));
  const std::string before = server.output();
  // Requests behind the shutdown, read with it in one read, are never acted
  // on: no output, no answer, no registration and so no signal.
  FifoReader lateAnswers(late.fifo());
  // While the server is stopped nothing leaves the FIFO, so all five records are waiting together
  // when it continues. Without this it could read the shutdown alone and have nothing behind it to
  // drop.
  stopServer(server);
  users[1].send(CMD_SHUTDOWN);
  users[1].send(CMD_SEND, "tarde");
  late.send(CMD_REGISTER, "tarde\n");
  late.send(CMD_PING);
  users[2].send(CMD_LIST);
  ASSERT_TRUE(waitUntil([] { return queuedInServerFifo() == 5 * sizeof(Request); }));
  server.signal(SIGCONT);
  ASSERT_EQ(server.waitExit(), 0);
  for (RawClient& user : users) EXPECT_TRUE(user.endedBySignal(SIGUSR1)) << user.fifo();
  EXPECT_FALSE(bystander.endedBySignal(SIGUSR1, 50ms));
  EXPECT_FALSE(late.endedBySignal(SIGUSR1, 50ms));
  // Drained after the server has exited, when no late answer can still arrive.
  EXPECT_EQ(lateAnswers.drain().size(), 0U) << "a request behind the shutdown was answered";
  EXPECT_EQ(server.output(),
            before + "[SERVER] O servidor vai desligar\n[SERVER] SERVIDOR DESLIGADO\n");
  // The byte count is written out and depends on the size of Request: five records were queued,
  // the first is the shutdown, and the other 4 of 1436 bytes make 5744. A change to the record's
  // size must be carried over here.
  EXPECT_NE(server.errors().find("shutting down: 5744 bytes read behind the shutdown (4 requests) "
                                 "are not acted on"),
            std::string::npos)
      << server.errors();
  EXPECT_FALSE(serverFifoExists());
}

TEST(ServerDispatch, IgnoresUnknownCommandWordsSilently) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice;
  // Near misses in case, length or trailing characters, to show that a word must match as a whole.
  // If "shutdown " were accepted, the server would end before the list; if "register\n" were, an
  // added user would show in the output.
  for (const char* word : {"", "Ping", "sair", "shutdown ", "SHUTDOWN", "lista", "register\n"}) {
    alice.send(word, "ana\n");
  }
  alice.send(CMD_LIST);
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0);
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "[SERVER] A listar 0 clientes...\n"
                                 "[SERVER] O servidor vai desligar\n"
                                 "[SERVER] SERVIDOR DESLIGADO\n");
  EXPECT_EQ(server.errors(), "");
}

// Requests already waiting when the server reads are handled one whole record
// at a time, in the order they were written.
TEST(ServerConcurrency, QueuedRequestsAreHandledWholeInOrder) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  FifoReader aliceAnswers(alice.fifo());  // the answer to her "register" goes in at once
  stopServer(server);
  alice.send(CMD_REGISTER, "ana\n");
  bruno.send(CMD_SEND, "bruno");
  alice.send(CMD_SEND, "ana");
  // Continuing the server before all three records are in the FIFO would let it handle them as
  // they came, and the test would no longer cover a backlog.
  ASSERT_TRUE(waitUntil([] { return queuedInServerFifo() == 3 * sizeof(Request); }));
  server.signal(SIGCONT);
  syncWith(bruno);
  ASSERT_TRUE(server.waitForOutput(bruno.fifo()));
  EXPECT_EQ(server.output(), std::string(kStarted) +
                                 "[SERVER] Novo utilizador adicionado!\n"
                                 "funciona!\nbruno\n"
                                 "funciona!\nana\n"
                                 "[SERVER] A responder ao Cliente " +
                                 bruno.fifo());
}

// Two writers at full speed at the same time: every record arrives whole, and
// each writer's records keep their order.
TEST(ServerConcurrency, TwoClientsWritingAtOnceGetWholeRecords) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  constexpr int kEach = 200;
  std::atomic<bool> go{false};
  const auto writer = [&](const RawClient* client, char tag) {
    // Each writer opens the FIFO before it waits for go, so the opening does not delay one of them
    // and their writes overlap as much as possible.
    const Fd fd(::open(SERVER_FIFO, O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return;
    while (!go) std::this_thread::yield();
    for (int i = 0; i < kEach; ++i) {
      const Request r = client->request(CMD_SEND, tag + std::to_string(i));
      if (!writeRecord(fd.get(), &r, sizeof r)) break;
    }
  };
  std::thread a(writer, &alice, 'a'), b(writer, &bruno, 'b');
  go = true;
  // Two writers with 200 records each make 400 "funciona!" lines. If a writer gives up early the
  // count falls short, and the wait ends at 30s instead of hanging.
  const bool all =
      waitUntil([&] { return occurrences(server.output(), "funciona!\n") >= 2 * kEach; }, 30s);
  // Both threads are joined before the assertion, because a failed ASSERT returns from the test
  // and destroying a thread that is still joinable terminates the program.
  a.join();
  b.join();
  ASSERT_TRUE(all) << occurrences(server.output(), "funciona!\n") << " records handled";

  std::istringstream lines(server.output().substr(kStarted.size()));
  std::string line;
  // The number expected next from each writer: index 0 for 'a', index 1 for 'b'.
  int next[2] = {0, 0};
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, "funciona!");
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(line.size() > 1 && (line[0] == 'a' || line[0] == 'b')) << line;
    const int writerIndex = line[0] == 'a' ? 0 : 1;
    // The two writers may interleave freely, but each must count up without gaps. After "a0" and
    // "a1" the next 'a' line has to be "a2", however many 'b' lines lie between; a lost, repeated
    // or swapped record breaks the match.
    EXPECT_EQ(line.substr(1), std::to_string(next[writerIndex]++));
  }
  EXPECT_EQ(next[0], kEach);
  EXPECT_EQ(next[1], kEach);
  EXPECT_EQ(server.errors(), "");
}

TEST(ServerStart, ASecondServerIsRefusedWhileTheFirstServes) {
  ScopedTempDir dir;
  ServerProcess first;
  RawClient alice;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  // Started in the same directory, so it meets the first server's FIFO. It must exit with 1 and
  // leave that FIFO in place, or the first server's clients could no longer reach it.
  PtyProcess second({QZ_SERVER_BIN});
  EXPECT_EQ(second.waitExit(), 1);
  EXPECT_EQ(second.output(), "[SERVIDOR] Ja existe um servidor!\n");
  EXPECT_TRUE(serverFifoExists());
  const auto reply = alice.ask(CMD_PING);
  ASSERT_TRUE(reply);
  // The greeting still carries the registered name, so the refused start did not disturb the first
  // server's users either.
  EXPECT_STREQ(reply->message, ("[SV] Olá ana (" + alice.fifo() + ")\n").c_str());
  alice.send(CMD_SHUTDOWN);
  EXPECT_EQ(first.waitExit(), 0);
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
}

}  // namespace
