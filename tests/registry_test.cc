// The user registry: registration order, removal anywhere in the list,
// shared FIFO names, exact names, the empty registry, and the pids that
// shut-down signals from it.
#include "server/registry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "server/process.h"
#include "server/server.h"
#include "tests/support/harness.h"

namespace {

// The registry as "name@fifo" entries, in the order it visits them.
std::vector<std::string> entries(const Registry& registry) {
  std::vector<std::string> out;
  registry.forEachUser([&](const User& user) {
    out.push_back(std::string(user.username) + "@" + std::string(user.fifo));
  });
  return out;
}

using Entries = std::vector<std::string>;

TEST(Registry, KeepsRegistrationOrderAndEveryField) {
  Registry registry;
  EXPECT_TRUE(registry.addUser("carla", 30, "f3", 7));
  EXPECT_TRUE(registry.addUser("ana", 10, "f1"));
  EXPECT_TRUE(registry.addUser("bruno", 20, "f2"));
  EXPECT_EQ(entries(registry), (Entries{"carla@f3", "ana@f1", "bruno@f2"}));
  EXPECT_EQ(registry.userCount(), 3);
  std::vector<int32_t> pids;
  std::vector<uint64_t> starts;
  registry.forEachUser([&](const User& user) {
    pids.push_back(user.pid);
    starts.push_back(user.startTime);
  });
  EXPECT_EQ(pids, (std::vector<int32_t>{30, 10, 20}));
  EXPECT_EQ(starts, (std::vector<uint64_t>{7, 0, 0}));
  EXPECT_EQ(registry.getUsernameFromfifo("f1"), "ana");
  EXPECT_EQ(registry.getUsernameFromfifo("f3"), "carla");
}

TEST(Registry, RemovesTheHeadAMiddleEntryOrTheLast) {
  const struct {
    const char* removed;
    Entries left;
  } table[] = {
      {"f1", {"bruno@f2", "carla@f3"}},
      {"f2", {"ana@f1", "carla@f3"}},
      {"f3", {"ana@f1", "bruno@f2"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.removed);
    Registry registry;
    registry.addUser("ana", 1, "f1");
    registry.addUser("bruno", 2, "f2");
    registry.addUser("carla", 3, "f3");
    EXPECT_TRUE(registry.removeUser(c.removed));
    EXPECT_EQ(entries(registry), c.left);
    EXPECT_EQ(registry.userCount(), 2);
    EXPECT_EQ(registry.getUsernameFromfifo(c.removed), "-ERROR");
    // The removed name is free again, and a new entry still goes to the tail.
    Entries after = c.left;
    after.push_back("dora@f4");
    EXPECT_TRUE(registry.addUser("dora", 4, "f4"));
    EXPECT_EQ(entries(registry), after);
    for (const std::string& entry : c.left) {
      const std::string fifo = entry.substr(entry.find('@') + 1);
      EXPECT_EQ(registry.getUsernameFromfifo(fifo), entry.substr(0, entry.find('@')));
    }
  }
}

TEST(Registry, RemovingEveryEntryLeavesAnEmptyRegistryThatStillGrows) {
  Registry registry;
  registry.addUser("ana", 1, "f1");
  registry.addUser("bruno", 2, "f2");
  EXPECT_TRUE(registry.removeUser("f2"));
  EXPECT_TRUE(registry.removeUser("f1"));
  EXPECT_EQ(entries(registry), Entries{});
  EXPECT_EQ(registry.userCount(), 0);
  EXPECT_FALSE(registry.verifyUserName("ana"));
  EXPECT_TRUE(registry.addUser("bruno", 3, "f3"));
  EXPECT_EQ(entries(registry), Entries{"bruno@f3"});
}

TEST(Registry, ASharedFifoFindsAndRemovesTheOlderEntryFirst) {
  Registry registry;
  registry.addUser("ana", 1, "shared");
  registry.addUser("bruno", 2, "own");
  registry.addUser("carla", 3, "shared");
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "ana");

  EXPECT_TRUE(registry.removeUser("shared"));
  EXPECT_EQ(entries(registry), (Entries{"bruno@own", "carla@shared"}));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "carla");

  // A later entry with the same FIFO queues behind the one left.
  registry.addUser("dora", 4, "shared");
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "carla");
  EXPECT_TRUE(registry.removeUser("shared"));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "dora");
  EXPECT_TRUE(registry.removeUser("shared"));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "-ERROR");
  EXPECT_FALSE(registry.removeUser("shared"));
  EXPECT_EQ(entries(registry), Entries{"bruno@own"});
  EXPECT_EQ(registry.userCount(), 1);
}

TEST(Registry, AFifoThatNoEntryHasChangesNothing) {
  const struct {
    const char* name;
    Entries users;
  } table[] = {
      {"empty registry", {}},
      {"one user", {"ana@f1"}},
      {"three users", {"ana@f1", "bruno@f2", "carla@f3"}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Registry registry;
    int32_t pid = 1;
    for (const std::string& entry : c.users) {
      const size_t at = entry.find('@');
      registry.addUser(entry.substr(0, at), pid++, entry.substr(at + 1));
    }
    for (const char* fifo : {"f9", "", "F1", "f1 ", "f"}) {
      EXPECT_EQ(registry.getUsernameFromfifo(fifo), "-ERROR") << fifo;
      EXPECT_FALSE(registry.removeUser(fifo)) << fifo;
    }
    EXPECT_EQ(entries(registry), c.users);
    EXPECT_EQ(registry.userCount(), static_cast<int32_t>(c.users.size()));
  }
}

TEST(Registry, NamesAreExactBytesAndCaseSensitive) {
  Registry registry;
  EXPECT_TRUE(registry.addUser("ana", 1, "f1"));
  EXPECT_TRUE(registry.addUser("Ana", 2, "f2"));
  EXPECT_TRUE(registry.addUser("ANA", 3, "f3"));
  EXPECT_TRUE(registry.addUser("ana ", 4, "f4"));
  EXPECT_TRUE(registry.addUser("", 5, "f5"));
  EXPECT_TRUE(registry.addUser(std::string_view("a\0b", 3), 6, "f6"));
  EXPECT_TRUE(registry.addUser("\x1b[1mOlá", 7, "f7"));
  EXPECT_EQ(registry.userCount(), 7);

  EXPECT_TRUE(registry.verifyUserName("Ana"));
  EXPECT_TRUE(registry.verifyUserName(""));
  EXPECT_FALSE(registry.verifyUserName("aNa"));
  EXPECT_FALSE(registry.verifyUserName("a"));
  EXPECT_FALSE(registry.verifyUserName(std::string_view("a\0c", 3)));
  EXPECT_EQ(registry.getUsernameFromfifo("f6"), std::string_view("a\0b", 3));
  EXPECT_EQ(registry.getUsernameFromfifo("f7"), "\x1b[1mOlá");

  // A name that is taken is refused and leaves everything as it was.
  const Entries before = entries(registry);
  EXPECT_FALSE(registry.addUser("Ana", 9, "f9"));
  EXPECT_FALSE(registry.addUser("", 9, "f9"));
  EXPECT_EQ(entries(registry), before);
  EXPECT_EQ(registry.userCount(), 7);
  EXPECT_EQ(registry.getUsernameFromfifo("f9"), "-ERROR");
}

TEST(Registry, EmptyRegistry) {
  const Registry registry;
  EXPECT_EQ(registry.userCount(), 0);
  EXPECT_EQ(entries(registry), Entries{});
  EXPECT_FALSE(registry.verifyUserName(""));
  EXPECT_FALSE(registry.verifyUserName("ana"));
  EXPECT_EQ(registry.getUsernameFromfifo(""), "-ERROR");
  EXPECT_EQ(registry.getUsernameFromfifo("QZcliente_1"), "-ERROR");
}

// The registry against the plainest list that does the same, over long runs
// of random operations: few names and FIFOs (taken names, shared FIFOs, the
// empty name), then many (the indexes growing and shrinking).
TEST(Registry, BehavesLikeAPlainListUnderRandomOperations) {
  struct Entry {
    std::string name, fifo;
    int32_t pid;
  };
  const struct {
    const char* phase;
    unsigned names, fifos, steps, addWeight;
  } phases[] = {
      {"few names and FIFOs", 40, 12, 20000, 2},
      {"many names, growing", 2500, 800, 12000, 5},
      {"many names, shrinking", 2500, 800, 16000, 0},
  };
  std::minstd_rand random(7);
  std::vector<Entry> model;
  Registry registry;
  int32_t nextPid = 1;
  for (const auto& p : phases) {
    SCOPED_TRACE(p.phase);
    for (unsigned step = 0; step < p.steps; ++step) {
      const auto n = static_cast<unsigned>(random() % p.names);
      const std::string name = n == 0 ? std::string() : "n" + std::to_string(n);
      const std::string fifo = "QZcliente_" + std::to_string(1 + random() % p.fifos);
      const auto op = static_cast<unsigned>(random() % (p.addWeight + 2));
      const auto byName =
          std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.name == name; });
      const auto byFifo =
          std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.fifo == fifo; });
      if (op < p.addWeight) {
        const bool taken = byName != model.end();
        ASSERT_EQ(registry.verifyUserName(name), taken) << step;
        ASSERT_EQ(registry.addUser(name, nextPid, fifo), !taken) << step;
        if (!taken) model.push_back({name, fifo, nextPid});
        ++nextPid;
      } else if (op == p.addWeight) {
        ASSERT_EQ(registry.removeUser(fifo), byFifo != model.end()) << step;
        if (byFifo != model.end()) model.erase(byFifo);
      } else {
        ASSERT_EQ(registry.getUsernameFromfifo(fifo),
                  byFifo != model.end() ? std::string_view(byFifo->name) : "-ERROR")
            << step;
      }
      ASSERT_EQ(registry.userCount(), static_cast<int32_t>(model.size())) << step;
      if (step % 499 == 0 || step + 1 == p.steps) {
        Entries expected;
        std::vector<int32_t> pids, expectedPids;
        for (const Entry& e : model) {
          expected.push_back(e.name + "@" + e.fifo);
          expectedPids.push_back(e.pid);
        }
        registry.forEachUser([&](const User& user) { pids.push_back(user.pid); });
        ASSERT_EQ(entries(registry), expected) << step;
        ASSERT_EQ(pids, expectedPids) << step;
      }
    }
  }
}

// A pid stands for the process that registered it only while that process
// lives: a later process with the same pid (a different start time) is not
// signalled, and an entry of a process that has ended does not keep the
// signal from a later registration of the same pid.
TEST(Registry, ShutdownSignalsAPidOnlyForTheProcessThatRegisteredIt) {
  RawClient alive(false);  // only its pid is needed: no FIFO
  const auto started = processStartTime(alive.pid());
  ASSERT_TRUE(started);
  {
    Registry registry;
    registry.addUser("before", alive.pid(), alive.fifo(), *started - 1);
    desligarClientes(registry);
    EXPECT_FALSE(alive.endedBySignal(SIGUSR1, 100ms))
        << "a later process with the pid was signalled";
  }
  Registry registry;
  registry.addUser("before", alive.pid(), alive.fifo(), *started - 1);
  registry.addUser("now", alive.pid(), alive.fifo(), *started);
  desligarClientes(registry);
  EXPECT_TRUE(alive.endedBySignal(SIGUSR1));
}

}  // namespace
