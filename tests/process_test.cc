// Looks at processes: a live one, its start time and uid, one that has
// ended, a thread, a later process in its place, a process of another user,
// and the signal that reaches only the process that was looked at.
#include "server/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/visible.h"
#include "tests/support/harness.h"
#include "tests/support/process_support.h"

namespace {

const uint32_t kUid = static_cast<uint32_t>(::getuid());

TEST(Processes, ALiveProcessIsLookedAtWithItsStartAndUid) {
  RawClient alive(false);
  ProcessMark mark, again, later;
  Fd pidfd, pidfdAgain, laterPidfd;
  ASSERT_EQ(lookAt(alive.pid(), &mark, &pidfd), Look::Process) << std::strerror(errno);
  EXPECT_EQ(mark.pid, alive.pid());
  EXPECT_EQ(mark.uid, kUid);
  EXPECT_TRUE(pidfd.valid());
  // A name that looks like the fields of /proc/<pid>/stat or the lines of
  // /proc/<pid>/status changes nothing.
  for (const char* name : {") R 1 2 3 (", "\nUid:\t5\nTgid:\t1"}) {
    SCOPED_TRACE(visible(name));
    std::ofstream("/proc/" + std::to_string(alive.pid()) + "/comm") << name;
    ASSERT_EQ(lookAt(alive.pid(), &again, &pidfdAgain), Look::Process) << std::strerror(errno);
    EXPECT_EQ(again.start, mark.start);
    EXPECT_EQ(again.uid, kUid);
  }
  // Start times count in clock ticks: a process started a tick later has a later one.
  ASSERT_TRUE(waitForTheNextClockTick());
  RawClient next(false);
  ASSERT_EQ(lookAt(next.pid(), &later, &laterPidfd), Look::Process);
  EXPECT_GT(later.start, mark.start);
}

TEST(Processes, APidThatNamesNoProcessIsToldApart) {
  RawClient ended(false), zombie(false);
  ended.kill();
  ASSERT_TRUE(zombie.killLeavingZombie());
  const IdleThread thread;
  const struct {
    const char* name;
    int32_t pid;
    Look found;
  } table[] = {
      {"ended", ended.pid(), Look::Ended},
      {"a zombie, not reaped yet", zombie.pid(), Look::Ended},
      {"a thread", thread.tid(), Look::Thread},
      {"pid 0", 0, Look::Ended},
      {"pid -1", -1, Look::Ended},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    ProcessMark mark;
    Fd pidfd;
    EXPECT_EQ(lookAt(c.pid, &mark, &pidfd), c.found) << std::strerror(errno);
    EXPECT_FALSE(pidfd.valid());
  }
}

// A look that cannot be made fails and says why: it is never taken for a
// process that has ended. Without a descriptor to spare, and with
// pidfd_open refused by a seccomp filter (a kernel without it, before
// Linux 5.3, is not one this runs on).
TEST(Processes, ALookThatCannotBeMadeFailsWithItsReason) {
  RawClient alive(false);
  const auto look = [&] {
    ProcessMark mark;
    Fd pidfd;
    const Look found = lookAt(alive.pid(), &mark, &pidfd);
    return std::pair{found, errno};
  };
  struct rlimit before = {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  int free = -1;
  {
    const Fd probe(::dup(STDERR_FILENO));  // takes the lowest number free
    free = probe.get();
  }
  ASSERT_GE(free, 0) << std::strerror(errno);
  ASSERT_TRUE(limitDescriptors(::getpid(), static_cast<rlim_t>(free)));
  const auto [found, error] = look();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(found, Look::Failed);
  EXPECT_EQ(error, EMFILE) << std::strerror(error);

  for (const int refused : {EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(refused));
    runInChild([&] {
      ASSERT_TRUE(refusePidfdOpen(refused));
      const auto [foundThen, errorThen] = look();
      EXPECT_EQ(foundThen, Look::Failed);
      EXPECT_EQ(errorThen, refused) << std::strerror(errorThen);
    });
  }
}

// A held pidfd names the process itself; without one, the start time tells
// it from a later process with its pid.
TEST(Processes, ALookAgainTellsTheSameProcessFromOneThatHasGone) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    RawClient alive(false);
    ProcessMark mark;
    Fd pidfd;
    ASSERT_EQ(lookAt(alive.pid(), &mark, &pidfd), Look::Process);
    if (!held) pidfd.reset();
    uint32_t uid = 0;
    Fd opened;
    EXPECT_EQ(lookAgain(mark, pidfd, &uid, &opened), Look::Process);
    EXPECT_EQ(uid, kUid);
    EXPECT_EQ(opened.valid(), !held) << "a look without a held pidfd leaves the one it opened";
    if (!held) {
      ProcessMark later = mark;
      ++later.start;
      EXPECT_EQ(lookAgain(later, pidfd, &uid, &opened), Look::Replaced);
      EXPECT_FALSE(opened.valid());
    }
    // A zombie has ended, as a reaped process has.
    ASSERT_TRUE(alive.killLeavingZombie());
    EXPECT_EQ(lookAgain(mark, pidfd, &uid, &opened), Look::Ended);
    alive.kill();
    EXPECT_EQ(lookAgain(mark, pidfd, &uid, &opened), Look::Ended);
  }
}

TEST(Processes, ASignalReachesOnlyTheProcessThatWasLookedAt) {
  const struct {
    const char* name;
    bool held;
    uint64_t startShift;  // a later process's start in place of the one looked at
    uint32_t uidShift;    // another uid recorded than its own
    bool end;             // the process ends before the signal
    Signalled result;
  } table[] = {
      {"held", true, 0, 0, false, Signalled::Yes},
      {"not held", false, 0, 0, false, Signalled::Yes},
      {"not held, a later process", false, 1, 0, false, Signalled::Replaced},
      {"held, another user", true, 0, 1, false, Signalled::OtherUser},
      {"not held, another user", false, 0, 1, false, Signalled::OtherUser},
      {"held, ended", true, 0, 0, true, Signalled::Ended},
      {"not held, ended", false, 0, 0, true, Signalled::Ended},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    RawClient client(false);
    ProcessMark mark;
    Fd pidfd;
    ASSERT_EQ(lookAt(client.pid(), &mark, &pidfd), Look::Process);
    if (!c.held) pidfd.reset();
    mark.start += c.startShift;
    mark.uid += c.uidShift;
    if (c.end) client.kill();
    uint32_t uidNow = 0;
    EXPECT_EQ(signalIfSame(mark, pidfd, SIGUSR1, &uidNow), c.result) << std::strerror(errno);
    if (c.result == Signalled::OtherUser) {
      EXPECT_EQ(uidNow, kUid);
    }
    if (!c.end) {
      EXPECT_EQ(client.endedBySignal(SIGUSR1, c.result == Signalled::Yes ? 5000ms : 100ms),
                c.result == Signalled::Yes);
    }
  }
}

// A child that runs for ever, never waiting for anything, until it is killed.
void spinForEver() {
  volatile unsigned spin = 0;
  for (;;) spin = spin + 1u;
}

// The file that `path` names, as holdsFile takes it.
struct stat fileAt(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

// A FIFO is seen among what a process holds open, through any descriptor,
// however many it has, with a pidfd of the process and without one; a
// process that does not hold it, or has ended, is told apart.
TEST(Processes, WhatAProcessHoldsOpenIsSeen) {
  for (const bool withPidfd : {true, false}) {
    SCOPED_TRACE(withPidfd ? "with a pidfd" : "without");
    const auto pidfdOf = [&](pid_t pid) {
      ProcessMark mark;
      Fd pidfd;
      if (withPidfd) {
        EXPECT_EQ(lookAt(pid, &mark, &pidfd), Look::Process);
      }
      return pidfd;
    };
    ScopedTempDir dir;
    RawClient holder, other(false), zombie, ended;
    const struct stat fifo = fileAt(holder.fifo());
    EXPECT_EQ(holdsFile(holder.pid(), pidfdOf(holder.pid()), fifo.st_dev, fifo.st_ino),
              Holding::Yes);
    EXPECT_EQ(holdsFile(other.pid(), pidfdOf(other.pid()), fifo.st_dev, fifo.st_ino), Holding::No);
    const struct stat zombies = fileAt(zombie.fifo());
    Fd zombiePidfd = pidfdOf(zombie.pid());
    ASSERT_TRUE(zombie.killLeavingZombie());
    EXPECT_EQ(holdsFile(zombie.pid(), zombiePidfd, zombies.st_dev, zombies.st_ino), Holding::No);
    Fd endedPidfd = pidfdOf(ended.pid());
    ended.kill();
    EXPECT_EQ(holdsFile(ended.pid(), endedPidfd, fifo.st_dev, fifo.st_ino), Holding::Ended);

    // This process, with its FIFO before and after hundreds of others: /proc
    // lists them in more than one read.
    const Fd self = pidfdOf(::getpid());
    Fd first(::open(holder.fifo().c_str(), O_PATH | O_CLOEXEC));
    std::vector<Fd> others;
    for (int i = 0; i < 400; ++i) others.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(others.back().valid()) << std::strerror(errno);
    EXPECT_EQ(holdsFile(::getpid(), self, fifo.st_dev, fifo.st_ino), Holding::Yes) << "first";
    Fd last(::open(holder.fifo().c_str(), O_PATH | O_CLOEXEC));
    first.reset();
    EXPECT_EQ(holdsFile(::getpid(), self, fifo.st_dev, fifo.st_ino), Holding::Yes) << "last";
    last.reset();
    EXPECT_EQ(holdsFile(::getpid(), self, fifo.st_dev, fifo.st_ino), Holding::No);
  }
}

// A process that runs may be in the middle of an open; one that waits for
// something, or has ended, is not.
TEST(Processes, AProcessThatRunsMayBeOpening) {
  RawClient waiting(false), ended(false);
  const Child busy(spinForEver);
  ended.kill();
  EXPECT_TRUE(mayBeOpening(busy.pid()));
  EXPECT_FALSE(mayBeOpening(waiting.pid()));
  EXPECT_FALSE(mayBeOpening(ended.pid()));
}

// A process of another user, from the start or since it was looked at.
TEST(Processes, AnotherUsersProcessIsSeenAsSuch) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a process of another user";
  constexpr uid_t kNobody = 65534;
  UidChild stranger, turned;
  ASSERT_TRUE(stranger.become(kNobody));
  ProcessMark mark;
  Fd pidfd;
  ASSERT_EQ(lookAt(stranger.pid(), &mark, &pidfd), Look::Process);
  EXPECT_EQ(mark.uid, kNobody);

  ASSERT_EQ(lookAt(turned.pid(), &mark, &pidfd), Look::Process);
  EXPECT_EQ(mark.uid, kUid);
  ASSERT_TRUE(turned.become(kNobody));
  uint32_t uidNow = 0;
  EXPECT_EQ(signalIfSame(mark, pidfd, SIGUSR1, &uidNow), Signalled::OtherUser);
  EXPECT_EQ(uidNow, kNobody);
  EXPECT_FALSE(turned.endedBySignal(SIGUSR1, 100ms));
}

}  // namespace
