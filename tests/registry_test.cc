// The user registry: registration order, removal anywhere in the list,
// shared FIFO names, exact names, the empty registry, the one process of
// each FIFO and the pidfd held for it.
#include "server/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// The process with pid `pid`, with no uid or start: the pid tells processes apart here.
ProcessMark process(int32_t pid) { return ProcessMark{pid, 0, 0}; }

TEST(Registry, KeepsRegistrationOrderAndEveryField) {
  Registry registry;
  EXPECT_TRUE(registry.addUser("carla", "f3", ProcessMark{30, 1000, 7}));
  EXPECT_TRUE(registry.addUser("ana", "f1", process(10)));
  EXPECT_TRUE(registry.addUser("bruno", "f2", process(20)));
  EXPECT_EQ(entries(registry), (Entries{"carla@f3", "ana@f1", "bruno@f2"}));
  EXPECT_EQ(registry.userCount(), 3);
  std::vector<std::vector<uint64_t>> marks;
  registry.forEachUser([&](const User& user) {
    marks.push_back(
        {static_cast<uint64_t>(user.process.pid), user.process.uid, user.process.start});
  });
  EXPECT_EQ(marks, (std::vector<std::vector<uint64_t>>{{30, 1000, 7}, {10, 0, 0}, {20, 0, 0}}));
  EXPECT_EQ(registry.getUsernameFromfifo("f1"), "ana");
  EXPECT_EQ(registry.getUsernameFromfifo("f3"), "carla");
  const auto carla = registry.userNamed("carla");
  ASSERT_TRUE(carla);
  EXPECT_EQ(carla->fifo, "f3");
  EXPECT_EQ(carla->process.start, 7U);
  EXPECT_FALSE(registry.userNamed("Carla"));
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
    registry.addUser("ana", "f1", process(1));
    registry.addUser("bruno", "f2", process(2));
    registry.addUser("carla", "f3", process(3));
    EXPECT_TRUE(registry.removeUser(c.removed));
    EXPECT_EQ(entries(registry), c.left);
    EXPECT_EQ(registry.userCount(), 2);
    EXPECT_EQ(registry.getUsernameFromfifo(c.removed), std::nullopt);
    // The removed name is free again, and a new entry still goes to the tail.
    Entries after = c.left;
    after.push_back("dora@f4");
    EXPECT_TRUE(registry.addUser("dora", "f4", process(4)));
    EXPECT_EQ(entries(registry), after);
    for (const std::string& entry : c.left) {
      const std::string fifo = entry.substr(entry.find('@') + 1);
      EXPECT_EQ(registry.getUsernameFromfifo(fifo), entry.substr(0, entry.find('@')));
    }
  }
}

TEST(Registry, RemovingEveryEntryLeavesAnEmptyRegistryThatStillGrows) {
  Registry registry;
  registry.addUser("ana", "f1", process(1));
  registry.addUser("bruno", "f2", process(2));
  EXPECT_TRUE(registry.removeUser("f2"));
  EXPECT_TRUE(registry.removeUser("f1"));
  EXPECT_EQ(entries(registry), Entries{});
  EXPECT_EQ(registry.userCount(), 0);
  EXPECT_FALSE(registry.userNamed("ana"));
  EXPECT_TRUE(registry.addUser("bruno", "f3", process(3)));
  EXPECT_EQ(entries(registry), Entries{"bruno@f3"});
}

TEST(Registry, ASharedFifoFindsAndRemovesTheOlderEntryFirst) {
  Registry registry;
  registry.addUser("ana", "shared", process(1));
  registry.addUser("bruno", "own", process(2));
  registry.addUser("carla", "shared", process(1));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "ana");

  EXPECT_TRUE(registry.removeUser("shared"));
  EXPECT_EQ(entries(registry), (Entries{"bruno@own", "carla@shared"}));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "carla");

  // A later entry with the same FIFO queues behind the one left.
  registry.addUser("dora", "shared", process(1));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "carla");
  EXPECT_TRUE(registry.removeUser("shared"));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), "dora");
  EXPECT_TRUE(registry.removeUser("shared"));
  EXPECT_EQ(registry.getUsernameFromfifo("shared"), std::nullopt);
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
      registry.addUser(entry.substr(0, at), entry.substr(at + 1), process(pid++));
    }
    for (const char* fifo : {"f9", "", "F1", "f1 ", "f"}) {
      EXPECT_EQ(registry.getUsernameFromfifo(fifo), std::nullopt) << fifo;
      EXPECT_FALSE(registry.removeUser(fifo)) << fifo;
    }
    EXPECT_EQ(entries(registry), c.users);
    EXPECT_EQ(registry.userCount(), static_cast<int32_t>(c.users.size()));
  }
}

TEST(Registry, NamesAreExactBytesAndCaseSensitive) {
  Registry registry;
  EXPECT_TRUE(registry.addUser("ana", "f1", process(1)));
  EXPECT_TRUE(registry.addUser("Ana", "f2", process(2)));
  EXPECT_TRUE(registry.addUser("ANA", "f3", process(3)));
  EXPECT_TRUE(registry.addUser("ana ", "f4", process(4)));
  EXPECT_TRUE(registry.addUser("", "f5", process(5)));
  EXPECT_TRUE(registry.addUser(std::string_view("a\0b", 3), "f6", process(6)));
  EXPECT_TRUE(registry.addUser("\x1b[1mOlá", "f7", process(7)));
  EXPECT_EQ(registry.userCount(), 7);

  EXPECT_TRUE(registry.userNamed("Ana"));
  EXPECT_TRUE(registry.userNamed(""));
  EXPECT_FALSE(registry.userNamed("aNa"));
  EXPECT_FALSE(registry.userNamed("a"));
  EXPECT_FALSE(registry.userNamed(std::string_view("a\0c", 3)));
  EXPECT_EQ(registry.getUsernameFromfifo("f6"), std::string_view("a\0b", 3));
  EXPECT_EQ(registry.getUsernameFromfifo("f7"), "\x1b[1mOlá");

  // A name that is taken is refused and leaves everything as it was.
  const Entries before = entries(registry);
  EXPECT_FALSE(registry.addUser("Ana", "f9", process(9)));
  EXPECT_FALSE(registry.addUser("", "f9", process(9)));
  EXPECT_EQ(entries(registry), before);
  EXPECT_EQ(registry.userCount(), 7);
  EXPECT_EQ(registry.getUsernameFromfifo("f9"), std::nullopt);
}

TEST(Registry, EmptyRegistry) {
  const Registry registry;
  EXPECT_EQ(registry.userCount(), 0);
  EXPECT_EQ(entries(registry), Entries{});
  EXPECT_FALSE(registry.userNamed(""));
  EXPECT_FALSE(registry.userNamed("ana"));
  EXPECT_EQ(registry.getUsernameFromfifo(""), std::nullopt);
  EXPECT_EQ(registry.getUsernameFromfifo("QZcliente_1"), std::nullopt);
}

// The registry against the plainest list that does the same, over long runs
// of random additions, removals of a FIFO's oldest user or of all its users,
// and lookups: few names and FIFOs (taken names, shared FIFOs, the empty
// name), then many (the indexes growing and shrinking).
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
  for (const auto& p : phases) {
    SCOPED_TRACE(p.phase);
    for (unsigned step = 0; step < p.steps; ++step) {
      const auto n = static_cast<unsigned>(random() % p.names);
      const std::string name = n == 0 ? std::string() : "n" + std::to_string(n);
      // As in the server, a FIFO's name gives its users' pid.
      const auto pid = static_cast<int32_t>(1 + random() % p.fifos);
      const std::string fifo = "QZcliente_" + std::to_string(pid);
      const auto op = static_cast<unsigned>(random() % (p.addWeight + 3));
      const auto byName =
          std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.name == name; });
      const auto byFifo =
          std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.fifo == fifo; });
      if (op < p.addWeight) {
        const bool taken = byName != model.end();
        ASSERT_EQ(registry.userNamed(name).has_value(), taken) << step;
        ASSERT_EQ(registry.addUser(name, fifo, process(pid)), !taken) << step;
        if (!taken) model.push_back({name, fifo, pid});
      } else if (op == p.addWeight) {
        ASSERT_EQ(registry.removeUser(fifo), byFifo != model.end()) << step;
        if (byFifo != model.end()) model.erase(byFifo);
      } else if (op == p.addWeight + 1) {
        const auto kept = std::remove_if(model.begin(), model.end(),
                                         [&](const Entry& e) { return e.fifo == fifo; });
        ASSERT_EQ(registry.removeFifo(fifo), static_cast<size_t>(model.end() - kept)) << step;
        model.erase(kept, model.end());
      } else {
        ASSERT_EQ(
            registry.getUsernameFromfifo(fifo),
            byFifo != model.end() ? std::optional<std::string_view>(byFifo->name) : std::nullopt)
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
        registry.forEachUser([&](const User& user) { pids.push_back(user.process.pid); });
        ASSERT_EQ(entries(registry), expected) << step;
        ASSERT_EQ(pids, expectedPids) << step;
      }
    }
  }
}

// The users of one FIFO are of one process: another process's user is
// refused until removeFifo has taken every user of that FIFO, wherever they
// stand in the list.
TEST(Registry, TheUsersOfAFifoAreOfOneProcess) {
  Registry registry;
  const ProcessMark first{5, 1000, 50}, later{5, 1000, 51};
  registry.addUser("ana", "QZcliente_5", first);
  registry.addUser("bruno", "QZcliente_6", process(6));
  registry.addUser("carla", "QZcliente_5", ProcessMark{5, 1001, 50});  // the same process, later
  registry.addUser("dora", "QZcliente_7", process(7));
  const Entries before = entries(registry);
  EXPECT_FALSE(registry.addUser("eva", "QZcliente_5", later));
  EXPECT_FALSE(registry.addUser("eva", "QZcliente_5", ProcessMark{9, 1000, 50}));
  EXPECT_EQ(entries(registry), before);
  const auto known = registry.processOf("QZcliente_5");
  ASSERT_TRUE(known);
  EXPECT_EQ(known->process.start, 50U);
  EXPECT_EQ(known->process.uid, 1001U) << "the newest user's record stands for the process";
  EXPECT_FALSE(registry.processOf("QZcliente_8"));

  EXPECT_EQ(registry.removeFifo("QZcliente_5"), 2U);
  EXPECT_EQ(entries(registry), (Entries{"bruno@QZcliente_6", "dora@QZcliente_7"}));
  EXPECT_EQ(registry.userCount(), 2);
  EXPECT_FALSE(registry.userNamed("ana"));
  EXPECT_FALSE(registry.processOf("QZcliente_5"));
  EXPECT_EQ(registry.removeFifo("QZcliente_5"), 0U);
  EXPECT_TRUE(registry.addUser("ana", "QZcliente_5", later));
  EXPECT_EQ(registry.getUsernameFromfifo("QZcliente_5"), "ana");
  EXPECT_EQ(registry.removeFifo("QZcliente_6"), 1U);
  EXPECT_EQ(entries(registry), (Entries{"dora@QZcliente_7", "ana@QZcliente_5"}));
}

// Names and FIFO names of any length are kept whole.
TEST(Registry, KeepsLongTextsWhole) {
  Registry registry;
  const std::string name(70000, 'n'), fifo(70000, 'f');
  EXPECT_TRUE(registry.addUser(name, fifo, process(1)));
  EXPECT_EQ(registry.getUsernameFromfifo(fifo), name);
  EXPECT_EQ(registry.userNamed(name)->fifo, fifo);
}

// Whether `fd` is still open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// One pidfd per process, passed from user to user of its FIFO, closed with
// the last of them however they go; a second one for the same process is
// not kept. Any descriptor stands in for a pidfd here.
TEST(Registry, HoldsOnePidfdForEachProcessWhileItHasUsers) {
  const auto descriptor = [] { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); };
  for (const bool byFifo : {false, true}) {
    SCOPED_TRACE(byFifo ? "removeFifo" : "removeUser");
    Registry registry;
    Fd first = descriptor(), second = descriptor(), other = descriptor();
    const int held = first.get(), extra = second.get(), another = other.get();
    ASSERT_TRUE(registry.addUser("ana", "f1", ProcessMark{1, 0, 1}, std::move(first)));
    ASSERT_TRUE(registry.addUser("bruno", "f2", ProcessMark{2, 0, 2}, std::move(other)));
    ASSERT_TRUE(registry.addUser("carla", "f1", ProcessMark{1, 0, 1}, std::move(second)));
    ASSERT_TRUE(registry.addUser("dora", "f1", ProcessMark{1, 0, 1}));
    EXPECT_EQ(registry.heldPidfds(), 2U);
    EXPECT_FALSE(isOpen(extra)) << "a second pidfd for one process was kept";
    EXPECT_EQ(registry.processOf("f1")->pidfd.get(), held);
    if (byFifo) {
      EXPECT_EQ(registry.removeFifo("f1"), 3U);
    } else {
      for (int i = 0; i < 2; ++i) ASSERT_TRUE(registry.removeUser("f1"));
      EXPECT_TRUE(isOpen(held));
      EXPECT_EQ(registry.processOf("f1")->pidfd.get(), held);
      ASSERT_TRUE(registry.removeUser("f1"));
    }
    EXPECT_FALSE(isOpen(held));
    EXPECT_EQ(registry.heldPidfds(), 1U);
    // A process that had none takes the next one offered.
    Fd late = descriptor();
    const int taken = late.get();
    ASSERT_TRUE(registry.addUser("eva", "f3", ProcessMark{3, 0, 3}));
    ASSERT_TRUE(registry.addUser("filipa", "f3", ProcessMark{3, 0, 3}, std::move(late)));
    EXPECT_EQ(registry.processOf("f3")->pidfd.get(), taken);
    EXPECT_EQ(registry.heldPidfds(), 2U);
    EXPECT_TRUE(isOpen(another));
  }
  // A registry that ends closes what it holds.
  int number = -1;
  {
    Registry gone;
    Fd last = descriptor();
    number = last.get();
    gone.addUser("gil", "f4", ProcessMark{4, 0, 4}, std::move(last));
    ASSERT_TRUE(isOpen(number));
  }
  EXPECT_FALSE(isOpen(number));
}

// The first file recorded for a FIFO stands while the FIFO has users, and
// goes with the last of them, however they go.
TEST(Registry, KeepsTheFirstFileOfAFifoWhileItHasUsers) {
  for (const bool byFifo : {false, true}) {
    SCOPED_TRACE(byFifo ? "removeFifo" : "removeUser");
    Registry registry;
    registry.recordFile("f1", FifoFile{1, 2, 3});
    EXPECT_FALSE(registry.fileOf("f1")) << "recorded for a FIFO without users";
    registry.addUser("ana", "f1", process(1));
    registry.addUser("bruno", "f1", process(1));
    registry.recordFile("f1", FifoFile{1, 2, 3});
    registry.recordFile("f1", FifoFile{4, 5, 6});
    ASSERT_TRUE(registry.fileOf("f1"));
    EXPECT_EQ(registry.fileOf("f1")->inode, 2U);
    if (byFifo) {
      registry.removeFifo("f1");
    } else {
      registry.removeUser("f1");
      EXPECT_TRUE(registry.fileOf("f1"));
      registry.removeUser("f1");
    }
    EXPECT_FALSE(registry.fileOf("f1"));
    registry.addUser("carla", "f1", process(1));
    EXPECT_FALSE(registry.fileOf("f1")) << "a new user of the FIFO took the old record";
  }
}

// Each process once, whatever the number of its users, in no particular order.
TEST(Registry, VisitsEachProcessOnce) {
  Registry registry;
  registry.addUser("ana", "f1", process(1));
  registry.addUser("bruno", "f2", process(2));
  registry.addUser("carla", "f1", process(1));
  registry.addUser("dora", "f3", process(3));
  registry.addUser("eva", "f2", process(2));
  const auto visited = [&] {
    std::vector<int32_t> pids;
    registry.forEachProcess(
        [&](const Registry::Registered& each) { pids.push_back(each.process.pid); });
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  EXPECT_EQ(visited(), (std::vector<int32_t>{1, 2, 3}));
  registry.removeUser("f1");
  EXPECT_EQ(visited(), (std::vector<int32_t>{1, 2, 3}));
  registry.removeUser("f1");
  EXPECT_EQ(visited(), (std::vector<int32_t>{2, 3}));
  registry.removeFifo("f2");
  EXPECT_EQ(visited(), (std::vector<int32_t>{3}));
  EXPECT_EQ(Registry().heldPidfds(), 0U);
}

}  // namespace
