// Test support for what the server checks of processes: a child that takes
// another user's uid when told, a thread with its id, a process's descriptor
// limit, and a PID namespace of the test's own, in which the next pid can be
// chosen.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "common/fd.h"
#include "tests/support/harness.h"

/// A live child process that only waits to be ended, as RawClient's does,
/// and takes the real, effective and saved uid it is given when told.
class UidChild {
 public:
  /// With `ownFifo`, the child makes its FIFO in the current directory and
  /// holds it, as RawClient's does; the destructor removes it.
  explicit UidChild(bool ownFifo = false);
  ~UidChild();  ///< kills the child by pid and reaps it
  UidChild(const UidChild&) = delete;
  UidChild& operator=(const UidChild&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& fifo() const { return fifo_; }  ///< empty without its own FIFO
  /// Makes the child take `uid`, and waits until it has (root only).
  ::testing::AssertionResult become(uid_t uid);
  /// True when the child was ended by `sig` within the timeout.
  bool endedBySignal(int sig, std::chrono::milliseconds timeout = 5s);

 private:
  pid_t pid_ = -1;
  std::string fifo_;
  Fd tell_;    ///< the uid to take goes this way
  Fd answer_;  ///< and 0, or the errno of the failure, comes back
  bool reaped_ = false;
  int status_ = 0;
};

/// A thread of the test program that only waits for its end: its id names
/// a thread, and no process.
class IdleThread {
 public:
  IdleThread();   ///< starts it and waits for its id
  ~IdleThread();  ///< ends it and joins it
  IdleThread(const IdleThread&) = delete;
  IdleThread& operator=(const IdleThread&) = delete;

  pid_t tid() const { return tid_; }

 private:
  Fd wake_;  ///< closed to end the thread
  Fd sleep_;
  pid_t tid_ = -1;
  std::thread thread_;
};

/// Sets the soft limit on open descriptors of process `pid`, keeping its hard limit.
::testing::AssertionResult limitDescriptors(pid_t pid, rlim_t soft);

/// The descriptors that process `pid` has open, from /proc.
std::set<int> openDescriptors(pid_t pid);

/// The lowest descriptor number that process `pid`, another than the
/// caller, has free, from /proc: a soft limit of this leaves it none.
int firstFreeDescriptor(pid_t pid);

/// Whether runInOwnPidNamespace() can run here; when not, `*why` says why.
bool ownPidNamespaces(std::string* why);

/// Runs `scenario` in a PID namespace of its own, with a /proc of its own,
/// in a child of the namespace's first process, which only reaps: the
/// processes and threads that it starts get their pids there from
/// nextPidWillBe, and a signal that reaches the scenario's process acts as
/// anywhere else. Fails the test when an expectation inside failed (their
/// messages are printed as they fail) or the scenario did not end within
/// `timeout`; the namespace and all in it end with it.
void runInOwnPidNamespace(const std::function<void()>& scenario,
                          std::chrono::seconds timeout = std::chrono::seconds(60));

/// Inside runInOwnPidNamespace: the next process or thread started gets `pid`.
::testing::AssertionResult nextPidWillBe(pid_t pid);

/// Waits until the clock that a process's start time in /proc/<pid>/stat
/// counts in (clock ticks since boot) has moved on from now.
bool waitForTheNextClockTick();

/// Runs `scenario` in a child of the test program, so that what it changes of
/// its own process stays there; fails the test as runInOwnPidNamespace does.
void runInChild(const std::function<void()>& scenario,
                std::chrono::seconds timeout = std::chrono::seconds(60));

/// In a child that runInChild or runInOwnPidNamespace started: from now on
/// pidfd_open fails with `error` in this process and every one it starts,
/// as on a kernel without it (ENOSYS) or under a seccomp filter (EPERM).
::testing::AssertionResult refusePidfdOpen(int error);
