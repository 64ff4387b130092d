// Clients that ended without a word, killed or not yet reaped by their
// parent (zombies): nothing is waited for on their account, their names are
// freed before "list" prints, and the FIFOs that they left are removed where
// they are still the very FIFOs that they registered with. After each, a
// well-behaved client is served.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/client_support.h"
#include "tests/support/harness.h"
#include "tests/support/server_support.h"

namespace {

// How a client ends without a word.
enum class End { Reaped, Zombie };

::testing::AssertionResult endWithoutAWord(RawClient& client, End how) {
  if (how == End::Reaped) {
    client.kill();
    return ::testing::AssertionSuccess();
  }
  if (client.killLeavingZombie()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << client.fifo() << " did not become a zombie";
}

// The line that refuses a register from `client`'s pid, which names no live process.
std::string refusedAsEnded(const RawClient& client) {
  return "server: refused register from " + client.fifo() + ": no process " +
         std::to_string(client.pid()) + "\n";
}

// A backlog of registers and pings from processes that have all ended
// (reaped or zombies), behind which a live client registers: none of them
// is answered or waited for, so the live client's answer comes at once,
// where each used to cost the whole wait for a reader.
TEST(EndedClients, CostNoWaitAndGetNoAnswer) {
  ScopedTempDir dir;
  ServerProcess server;
  stopServer(server);
  std::vector<std::unique_ptr<RawClient>> ended;
  for (int i = 0; i < 24; ++i) {
    RawClient& client = *ended.emplace_back(std::make_unique<RawClient>());
    client.send(i % 3 == 2 ? CMD_PING : CMD_REGISTER, "u" + std::to_string(i) + "\n");
    ASSERT_TRUE(endWithoutAWord(client, i % 2 == 0 ? End::Reaped : End::Zombie));
  }
  RawClient alice;
  FifoReader answers(alice.fifo());
  alice.send(CMD_REGISTER, "ana\n");
  server.signal(SIGCONT);
  // 24 waits for a reader would take over a minute.
  std::string answer;
  ASSERT_TRUE(waitUntil([&] { return (answer += answers.drain()).size() >= sizeof(Reply); }, 5s))
      << server.errors();
  syncWith(alice);
  const std::string errors = server.errors();
  for (size_t i = 0; i < ended.size(); ++i) {
    const RawClient& client = *ended[i];
    const std::string line =
        i % 3 == 2 ? "server: dropped the answer to " + client.fifo() + ": its process has ended\n"
                   : refusedAsEnded(client);
    EXPECT_NE(errors.find(line), std::string::npos) << line << errors;
  }
  EXPECT_EQ(errors.find("no reader within"), std::string::npos) << errors;
  EXPECT_EQ(listUsers(server, alice), std::vector<std::string>{"Nome: ana, Fifo: " + alice.fifo()});
  EXPECT_TRUE(servesAClient(server));
}

// The server waits in the open of a live client's FIFO for its reader; the
// wait ends as soon as that client's process ends, reaped or not.
TEST(EndedClients, AnAnswerWaitEndsWhenTheClientsProcessEnds) {
  for (const End how : {End::Reaped, End::Zombie}) {
    SCOPED_TRACE(how == End::Reaped ? "reaped" : "zombie");
    ScopedTempDir dir;
    ServerProcess server;
    RawClient alice, bruno;
    alice.send(CMD_PING);
    ASSERT_TRUE(waitUntil([&] { return holdsOpen(server.pid(), alice.fifo()); }));
    ASSERT_TRUE(endWithoutAWord(alice, how));
    syncWith(bruno);
    EXPECT_TRUE(server.waitForErrors("server: dropped the answer to " + alice.fifo() +
                                     ": its process has ended\n"))
        << server.errors();
    EXPECT_TRUE(servesAClient(server));
  }
}

// A zombie's names are free for the asking, and the FIFO it left goes.
TEST(EndedClients, AZombiesNameGoesToTheNextWhoAsks) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  ASSERT_TRUE(alice.killLeavingZombie());
  const auto reply = bruno.ask(CMD_REGISTER, "ana\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, REG_ADDED);
  EXPECT_TRUE(server.waitForErrors("server: freed 1 name of " + alice.fifo() +
                                   ", for the name ana: its process has ended\n"))
      << server.errors();
  EXPECT_FALSE(exists(alice.fifo()));
  EXPECT_TRUE(servesAClient(server));
}

// Before "list" prints, the names of every process that has ended are
// freed, with one line for them all, and their FIFOs removed; the live
// client's stays.
TEST(EndedClients, ListShowsOnlyTheLiveAndRemovesTheFifosOfTheEnded) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno, carla;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno2\n"));
  ASSERT_TRUE(carla.ask(CMD_REGISTER, "carla\n"));
  bruno.kill();
  ASSERT_TRUE(carla.killLeavingZombie());
  EXPECT_EQ(listUsers(server, alice), std::vector<std::string>{"Nome: ana, Fifo: " + alice.fifo()});
  EXPECT_NE(server.output().find("[SERVER] A listar 1 clientes...\n"), std::string::npos);
  EXPECT_EQ(server.errors(),
            "server: freed 3 names of clients that ended without leaving, before the list\n");
  EXPECT_FALSE(exists(bruno.fifo()));
  EXPECT_FALSE(exists(carla.fifo()));
  EXPECT_TRUE(exists(alice.fifo()));
  // Nothing more to free: no second line.
  EXPECT_EQ(listUsers(server, alice).size(), 1U);
  EXPECT_EQ(occurrences(server.errors(), "\n"), 1U) << server.errors();
  EXPECT_TRUE(servesAClient(server));
}

// Only the very FIFO that the client registered with, and of the server's
// user, is removed: whatever else stands at its name once it has ended is
// left as it is, while its names are freed all the same.
TEST(EndedClients, OnlyTheVeryFifoTheyRegisteredWithIsRemoved) {
  const bool root = ::geteuid() == 0;
  const struct {
    const char* what;
    void (*replace)(const std::string& fifo);
    bool rootOnly;
  } cases[] = {
      {"a regular file",
       [](const std::string& fifo) {
         ASSERT_EQ(::unlink(fifo.c_str()), 0) << std::strerror(errno);
         writeFile(fifo, "data\n");
       },
       false},
      {"another FIFO",
       [](const std::string& fifo) {
         // Made before the old one goes, so that it cannot get its inode.
         ASSERT_EQ(::mkfifo("new", 0600), 0) << std::strerror(errno);
         ASSERT_EQ(::rename("new", fifo.c_str()), 0) << std::strerror(errno);
       },
       false},
      {"a symbolic link to a FIFO",
       [](const std::string& fifo) {
         ASSERT_EQ(::mkfifo("target", 0600), 0) << std::strerror(errno);
         ASSERT_EQ(::unlink(fifo.c_str()), 0) << std::strerror(errno);
         ASSERT_EQ(::symlink("target", fifo.c_str()), 0) << std::strerror(errno);
       },
       false},
      {"the same FIFO, now another user's",
       [](const std::string& fifo) { ASSERT_EQ(::chown(fifo.c_str(), 65534, 65534), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && !root) continue;
    ScopedTempDir dir;
    ServerProcess server;
    RawClient alice, bruno;
    ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
    alice.kill();
    c.replace(alice.fifo());
    const FileState before = fileState(alice.fifo());
    EXPECT_EQ(listUsers(server, bruno), std::vector<std::string>{});
    EXPECT_EQ(server.errors(),
              "server: freed 1 name of clients that ended without leaving, before the list\n");
    EXPECT_EQ(fileState(alice.fifo()), before);
    EXPECT_TRUE(servesAClient(server));
  }
}

// At shut-down the live client is signalled, and the FIFOs of the ended
// ones are removed.
TEST(EndedClients, ShutdownRemovesTheFifosThatTheEndedLeft) {
  ScopedTempDir dir;
  ServerProcess server;
  RawClient alice, bruno, carla;
  ASSERT_TRUE(alice.ask(CMD_REGISTER, "ana\n"));
  ASSERT_TRUE(bruno.ask(CMD_REGISTER, "bruno\n"));
  ASSERT_TRUE(carla.ask(CMD_REGISTER, "carla\n"));
  bruno.kill();
  ASSERT_TRUE(carla.killLeavingZombie());
  alice.send(CMD_SHUTDOWN);
  ASSERT_EQ(server.waitExit(), 0) << server.errors();
  EXPECT_TRUE(alice.endedBySignal(SIGUSR1));
  EXPECT_FALSE(exists(bruno.fifo()));
  EXPECT_FALSE(exists(carla.fifo()));
  EXPECT_TRUE(exists(alice.fifo())) << "a live client removes its own";
  EXPECT_EQ(server.errors(), "");
  EXPECT_FALSE(exists(SERVER_FIFO));
}

}  // namespace
