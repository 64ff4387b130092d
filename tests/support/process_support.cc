#include "tests/support/process_support.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>

namespace {

// A pipe, its reading end first, both closed on exec.
bool makePipe(Fd* read, Fd* write) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read->reset(ends[0]);
  write->reset(ends[1]);
  return true;
}

// In a forked child: close every descriptor above stderr but `a` and `b`,
// so that it holds no end of the test's FIFOs.
void closeAllBut(int a, int b) {
  const unsigned low = static_cast<unsigned>(std::min(a, b));
  const unsigned high = static_cast<unsigned>(std::max(a, b));
  // An empty range is refused with EINVAL, and then there is nothing to close.
  (void)::syscall(SYS_close_range, 3U, low - 1, 0U);
  (void)::syscall(SYS_close_range, low + 1, high - 1, 0U);
  (void)::syscall(SYS_close_range, high + 1, ~0U, 0U);
}

}  // namespace

// ---------------------------------------------------------------- UidChild

UidChild::UidChild(bool ownFifo) {
  Fd order, answerEnd, orderEnd, answer;
  if (!makePipe(&order, &orderEnd) || !makePipe(&answer, &answerEnd)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    dieWithParent(parent);
    closeAllBut(order.get(), answerEnd.get());
    if (ownFifo) {
      int held = -1;
      const int made = makeAndHoldOwnFifo(&held);
      (void)!::write(answerEnd.get(), &made, sizeof made);  // the parent reads or fails
    }
    uid_t uid = 0;
    while (readSome(order.get(), &uid, sizeof uid) == static_cast<ssize_t>(sizeof uid)) {
      const int result = ::setresuid(uid, uid, uid) == 0 ? 0 : errno;
      (void)!::write(answerEnd.get(), &result, sizeof result);  // the parent reads or fails
    }
    for (;;) ::pause();
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  tell_ = std::move(orderEnd);
  answer_ = std::move(answer);
  if (!ownFifo) return;
  fifo_ = clientFifoName(pid_);
  int made = 0;
  if (readSome(answer_.get(), &made, sizeof made) != static_cast<ssize_t>(sizeof made)) {
    ADD_FAILURE() << "the child for " << fifo_ << " did not start";
  } else if (made != 0) {
    ADD_FAILURE() << "mkfifo(" << fifo_ << "): " << std::strerror(made);
  }
}

UidChild::~UidChild() {
  if (!fifo_.empty()) (void)::unlink(fifo_.c_str());  // it may never have been made
  if (pid_ <= 0 || reaped_) return;
  (void)::kill(pid_, SIGKILL);  // it may have ended already; the reap tells
  reaped_ = reapChild(pid_, true, &status_);
}

::testing::AssertionResult UidChild::become(uid_t uid) {
  if (!writeRecord(tell_.get(), &uid, sizeof uid)) {
    return ::testing::AssertionFailure() << "cannot tell the child: " << std::strerror(errno);
  }
  pollfd wait{answer_.get(), POLLIN, 0};
  int result = 0;
  if (::poll(&wait, 1, 5000) != 1 ||
      readSome(answer_.get(), &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
    return ::testing::AssertionFailure() << "no word from the child";
  }
  if (result != 0) {
    return ::testing::AssertionFailure() << "setresuid(" << uid << "): " << std::strerror(result);
  }
  return ::testing::AssertionSuccess();
}

bool UidChild::endedBySignal(int sig, std::chrono::milliseconds timeout) {
  waitUntil([&] { return reaped_ || (reaped_ = reapChild(pid_, false, &status_)); }, timeout);
  return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig;
}

// ---------------------------------------------------------------- IdleThread

IdleThread::IdleThread() {
  if (!makePipe(&sleep_, &wake_)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  Fd toldRead, told;
  if (!makePipe(&toldRead, &told)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // The thread owns its end, which may outlive a constructor that gave up waiting.
  thread_ = std::thread([this, told = std::move(told)] {
    const pid_t tid = ::gettid();
    (void)!::write(told.get(), &tid, sizeof tid);  // the constructor reads or fails
    char byte;
    (void)readSome(sleep_.get(), &byte, 1);  // ends when wake_ closes
  });
  pollfd wait{toldRead.get(), POLLIN, 0};
  if (::poll(&wait, 1, 5000) != 1 ||
      readSome(toldRead.get(), &tid_, sizeof tid_) != static_cast<ssize_t>(sizeof tid_)) {
    ADD_FAILURE() << "no thread id";
  }
}

IdleThread::~IdleThread() {
  wake_.reset();
  if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- limits

::testing::AssertionResult limitDescriptors(pid_t pid, rlim_t soft) {
  struct rlimit limit = {};
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) {
    return ::testing::AssertionFailure() << "prlimit: " << std::strerror(errno);
  }
  limit.rlim_cur = soft;
  if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) {
    return ::testing::AssertionFailure() << "prlimit " << soft << ": " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

std::set<int> openDescriptors(pid_t pid) {
  std::set<int> open;
  std::error_code error;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (auto it = std::filesystem::directory_iterator(dir, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    open.insert(std::stoi(it->path().filename()));
  }
  if (error) ADD_FAILURE() << "cannot list " << dir << ": " << error.message();
  return open;
}

int firstFreeDescriptor(pid_t pid) {
  const std::set<int> open = openDescriptors(pid);
  int free = 0;
  while (open.count(free) != 0) ++free;
  return free;
}

// ---------------------------------------------------------------- scenarios in children

namespace {

// How a scenario's child ends: as its scenario did, or with this when its
// surroundings (a PID namespace) could not be made.
constexpr int kCannotRun = 77;

// The exit status that stands for how a child ended.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// In the first process of a new PID namespace: a /proc of the namespace's
// own, in a mount namespace of its own, so that /proc/<pid> names the
// namespace's processes and nothing mounted here reaches the test program's
// mounts. Only /proc is made private, since in a chroot / is no mount point.
// Returns the call that failed, or nullptr.
const char* mountOwnProc() {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  if (::mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "mount(/proc, MS_REC | MS_PRIVATE)";
  }
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return "mount(proc, /proc)";
  }
  return nullptr;
}

// Reaps every child until `scenario` has ended, as a namespace's first
// process must, for the processes orphaned in it; returns its exit status.
int reapUntil(pid_t scenario) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, 0);
    if (got == scenario) return exitCode(status);
    if (got < 0 && errno != EINTR) return 1;
  }
}

// Forks a child that runs `scenario` in a child of its own. With
// `ownPidNamespace`, the child between them is the first process of a PID
// namespace with its own /proc, and only reaps: Linux drops the signals that
// a namespace's first process gets from inside it unless it handles them,
// so the scenario, which must feel any signal that goes astray, runs below
// it. Returns the outer child's pid, and the reason for kCannotRun on `why`.
pid_t forkScenario(bool ownPidNamespace, const std::function<void()>& scenario, Fd* why) {
  Fd whyWrite;
  if (!makePipe(why, &whyWrite)) return -1;
  std::fflush(nullptr);  // nothing buffered comes out twice
  const pid_t parent = ::getpid();
  const pid_t outer = ::fork();
  if (outer != 0) return outer;
  dieWithParent(parent);
  why->reset();
  const auto refuse = [&](const char* what) {
    const int error = errno;
    const std::string text = std::string(what) + ": " + std::strerror(error);
    (void)!::write(whyWrite.get(), text.data(), text.size());  // the parent reads or does without
    ::_exit(kCannotRun);
  };
  if (ownPidNamespace && ::unshare(CLONE_NEWPID) != 0) refuse("unshare(CLONE_NEWPID)");
  // Each of the children below ends with its parent, which waits for it and
  // has no other way to end; a namespace, and all in it, ends with its first.
  const pid_t first = ::fork();
  if (first < 0) refuse("fork");
  if (first == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ownPidNamespace) {
      if (const char* failed = mountOwnProc()) refuse(failed);
    }
    const pid_t run = ::fork();
    if (run < 0) refuse("fork");
    if (run == 0) {
      (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
      whyWrite.reset();
      scenario();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    whyWrite.reset();
    ::_exit(reapUntil(run));
  }
  whyWrite.reset();
  int status = 0;
  if (!reapChild(first, true, &status)) ::_exit(1);
  ::_exit(exitCode(status));
}

// Waits for the child `outer` of forkScenario to end; its exit status, or -1.
int waitScenario(pid_t outer, std::chrono::seconds timeout) {
  int status = 0;
  if (!waitUntil([&] { return reapChild(outer, false, &status); }, timeout)) {
    (void)::kill(outer, SIGKILL);  // the scenario, and its namespace, die with it
    (void)reapChild(outer, true, &status);
    return -1;
  }
  return exitCode(status);
}

// Everything written into `fd` until its writers have gone.
std::string readAll(const Fd& fd) {
  std::string text;
  (void)drainInto(fd, &text);  // a blocking read, which ends at end of file
  return text;
}

}  // namespace

bool ownPidNamespaces(std::string* why) {
  Fd reason;
  const auto nothing = [] {};
  const pid_t outer = forkScenario(true, nothing, &reason);
  if (outer < 0) {
    *why = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  const int status = waitScenario(outer, std::chrono::seconds(10));
  if (status == 0) return true;
  *why = status == kCannotRun ? readAll(reason) : "status " + std::to_string(status);
  return false;
}

namespace {

void runScenario(bool ownPidNamespace, const std::function<void()>& scenario,
                 std::chrono::seconds timeout) {
  Fd reason;
  const pid_t outer = forkScenario(ownPidNamespace, scenario, &reason);
  ASSERT_GE(outer, 0) << "fork: " << std::strerror(errno);
  const int status = waitScenario(outer, timeout);
  ASSERT_NE(status, -1) << "the scenario did not end within " << timeout.count() << " s";
  ASSERT_NE(status, kCannotRun) << readAll(reason);
  EXPECT_EQ(status, 0) << "the scenario failed; its failures are printed above";
}

}  // namespace

void runInOwnPidNamespace(const std::function<void()>& scenario, std::chrono::seconds timeout) {
  runScenario(true, scenario, timeout);
}

void runInChild(const std::function<void()>& scenario, std::chrono::seconds timeout) {
  runScenario(false, scenario, timeout);
}

::testing::AssertionResult nextPidWillBe(pid_t pid) {
  // The kernel hands out the pid after the last one it gave in the namespace
  // of the process that writes this, when that pid is free.
  const Fd last(::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC));
  const std::string text = std::to_string(pid - 1);
  if (!last.valid() || !writeRecord(last.get(), text.data(), text.size())) {
    return ::testing::AssertionFailure() << "ns_last_pid: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}

bool waitForTheNextClockTick() {
  const auto tickNow = [] {
    timespec now{};
    (void)::clock_gettime(CLOCK_BOOTTIME, &now);  // cannot fail for this clock
    const auto perTick = 1'000'000'000 / ::sysconf(_SC_CLK_TCK);
    return (static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec) / perTick;
  };
  const int64_t start = tickNow();
  return waitUntil([&] { return tickNow() != start; }, 1s);
}

::testing::AssertionResult refusePidfdOpen(int error) {
  // Only the system call's number is looked at: the programs that run under
  // the filter make no calls through another architecture's numbers.
  sock_filter filter[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, offsetof(seccomp_data, nr)},
      {BPF_JMP | BPF_JEQ | BPF_K, 0, 1, SYS_pidfd_open},
      {BPF_RET | BPF_K, 0, 0,
       SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)},
      {BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW},
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without privileges of its own, a process may filter only its own calls
  // once it has given up gaining any.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return ::testing::AssertionFailure() << "PR_SET_NO_NEW_PRIVS: " << std::strerror(errno);
  }
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &program) != 0) {
    return ::testing::AssertionFailure() << "seccomp: " << std::strerror(errno);
  }
  return ::testing::AssertionSuccess();
}
