#include "server/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string_view>

namespace {

// What the kernel defines and this system's headers may be too old to name.
constexpr long kPidfsMagic = 0x50494446;   // pidfs's f_type
constexpr unsigned kPidfdThread = O_EXCL;  // PIDFD_THREAD: a pidfd for a thread
constexpr uint64_t kInfoCreds = 1U << 1;   // PIDFD_INFO_CREDS

// The first version of struct pidfd_info, which PIDFD_GET_INFO fills; later
// kernels fill no more than the size that the request's number carries.
struct PidfdInfo {
  uint64_t mask;
  uint64_t cgroupid;
  uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  uint32_t spare0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kGetInfo = _IOWR(0xFF, 11, PidfdInfo);

int openPidfd(int32_t pid, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

bool sendThrough(const Fd& pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0;
}

// Why pidfd_open(pid) failed. It refuses a pid that names a thread other
// than a process's first (ENOENT; EINVAL on older kernels), and a thread's
// own pidfd tells such a pid from one that names nothing.
Look whyNoPidfd(int32_t pid) {
  if (errno == ESRCH) return Look::Ended;
  if (errno != ENOENT && errno != EINVAL) return Look::Failed;
  const int refused = errno;
  const Fd thread(openPidfd(pid, kPidfdThread));
  if (thread.valid()) return Look::Thread;
  if (errno == ESRCH) return Look::Ended;
  errno = refused;
  return Look::Thread;  // a kernel that knows no thread pidfds says no more
}

// Where the /proc files of the process or thread with `pid` are read: by
// path, or through `dir`, a descriptor of its /proc directory, which names
// that one alone whatever later takes the pid.
struct ProcDir {
  int32_t pid;
  int dir = -1;
};

// The start of /proc/<pid>/<file>, or why it cannot be had.
Look readProc(const ProcDir& at, const char* file, char* buf, size_t size, std::string_view* text) {
  Fd fd;
  if (at.dir >= 0) {
    fd.reset(::openat(at.dir, file, O_RDONLY | O_CLOEXEC));
  } else {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/%s", at.pid, file);
    fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
  }
  if (!fd.valid()) return errno == ENOENT || errno == ESRCH ? Look::Ended : Look::Failed;
  const ssize_t got = readSome(fd.get(), buf, size);
  if (got < 0) return errno == ESRCH ? Look::Ended : Look::Failed;
  if (got == 0) return Look::Ended;  // the process went while the file was open
  *text = std::string_view(buf, static_cast<size_t>(got));
  return Look::Process;
}

// The decimal number at the front of `text`, or nothing.
std::optional<uint64_t> leadingNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

// The fields of /proc/<pid>/stat at `at` that follow the command name, from
// the space before the state letter on: "pid (comm) state ppid ..." where
// comm may hold spaces and parentheses, and the fields after the last ')'
// are plain. `buf` holds the text.
Look statFields(const ProcDir& at, char (&buf)[1024], std::string_view* rest) {
  std::string_view line;
  if (const Look look = readProc(at, "stat", buf, sizeof buf, &line); look != Look::Process) {
    return look;
  }
  const size_t close = line.rfind(')');
  *rest = close == std::string_view::npos ? "" : line.substr(close + 1);
  if (rest->size() < 2) {
    errno = EPROTO;
    return Look::Failed;
  }
  return Look::Process;
}

// When the process at `at` started, in clock ticks since boot. A process
// that has ended and waits to be reaped (a zombie, state Z, or X while it is
// torn down) has Ended: its pid is still taken, but no reader or signal of
// its own will ever come from it.
Look startTime(const ProcDir& at, uint64_t* ticks) {
  char buf[1024];
  std::string_view rest;
  if (const Look look = statFields(at, buf, &rest); look != Look::Process) return look;
  if (rest[1] == 'Z' || rest[1] == 'X') return Look::Ended;
  // The start time is field 22 of the whole line; the state is field 3.
  for (int field = 3; field < 22 && !rest.empty(); ++field) {
    const size_t space = rest.find(' ', 1);
    rest = space == std::string_view::npos ? "" : rest.substr(space);
  }
  const auto start = rest.empty() ? std::nullopt : leadingNumber(rest.substr(1));
  if (!start) {
    errno = EPROTO;
    return Look::Failed;
  }
  *ticks = *start;
  return Look::Process;
}

// The number after `label` at the start of a line of /proc/<pid>/status.
std::optional<uint64_t> statusField(std::string_view status, std::string_view label) {
  const size_t at = status.find(label);
  return at == std::string_view::npos ? std::nullopt
                                      : leadingNumber(status.substr(at + label.size()));
}

// The real uid of the process at `at`, from its "Uid:" line, and its
// process's pid, from "Tgid:", which a thread's differs from its own.
Look statusOf(const ProcDir& at, uint32_t* uid, int32_t* tgid) {
  char buf[2048];
  std::string_view status;
  if (const Look look = readProc(at, "status", buf, sizeof buf, &status); look != Look::Process) {
    return look;
  }
  // The name on the first line has its newlines escaped.
  const auto real = statusField(status, "\nUid:\t");
  const auto group = statusField(status, "\nTgid:\t");
  if (!real || *real > UINT32_MAX || !group || *group > INT32_MAX) {
    errno = EPROTO;
    return Look::Failed;
  }
  *uid = static_cast<uint32_t>(*real);
  *tgid = static_cast<int32_t>(*group);
  return Look::Process;
}

// The key of the process that `pidfd` names, which has `pid`.
Look keyOf(const Fd& pidfd, int32_t pid, const Kernel& kernel, uint64_t* key) {
  if (!kernel.pidfs) return startTime(ProcDir{pid, -1}, key);
  struct stat st {};
  if (::fstat(pidfd.get(), &st) != 0) return Look::Failed;
  *key = st.st_ino;
  return Look::Process;
}

// Whether the process that `pidfd` names has ended: a pidfd becomes readable
// when its process exits, before its parent reaps it (a zombie counts as ended).
Look endOf(const Fd& pidfd) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  // A poll that waits for nothing still fails with EINTR when a signal's
  // handler is due.
  const int n = retryOnEintr([&] { return ::poll(&ready, 1, 0); });
  if (n < 0) return Look::Failed;
  return n > 0 ? Look::Ended : Look::Process;
}

// The real uid of the process that `pidfd` names, which has `pid`. This is
// the last step of every look: it fails with Ended once that process has
// ended, zombie or reaped, so that what /proc showed before it was that
// process's own.
Look uidOf(const Fd& pidfd, int32_t pid, const Kernel& kernel, uint32_t* uid) {
  if (kernel.pidfdInfo) {
    PidfdInfo info{};
    info.mask = kInfoCreds;
    if (::ioctl(pidfd.get(), kGetInfo, &info) != 0) {
      return errno == ESRCH ? Look::Ended : Look::Failed;
    }
    *uid = info.ruid;
    return endOf(pidfd);
  }
  int32_t tgid = 0;
  if (const Look look = statusOf(ProcDir{pid, -1}, uid, &tgid); look != Look::Process) return look;
  // /proc shows whoever has the pid now; the pidfd's process still has it
  // only while it has not been reaped, and is alive only until it exits.
  return endOf(pidfd);
}

// A look at `pid` where the kernel has no pidfds: everything is read through
// one descriptor of its /proc directory, so that it is all of one process.
Look lookThroughProc(int32_t pid, ProcessMark* mark) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d", pid);
  const Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT || errno == ESRCH ? Look::Ended : Look::Failed;
  const ProcDir at{pid, dir.get()};
  ProcessMark found{pid, 0, 0};
  int32_t tgid = 0;
  Look look = statusOf(at, &found.uid, &tgid);
  if (look == Look::Process && tgid != pid) return Look::Thread;
  if (look == Look::Process) look = startTime(at, &found.key);
  if (look == Look::Process) *mark = found;
  return look;
}

// What a pid names now that the process that had it has ended.
Signalled afterTheEnd(int32_t pid, const Kernel& kernel) {
  ProcessMark now;
  Fd pidfd;
  switch (lookAt(pid, &now, &pidfd, kernel)) {
    case Look::Process:
      return Signalled::Replaced;
    case Look::Thread:
      return Signalled::Thread;
    case Look::Ended:
    case Look::Replaced:
    case Look::Failed:  // what has the pid is not known; the process has ended
      break;
  }
  return Signalled::Ended;
}

}  // namespace

Kernel detectKernel() {
  const Fd self(openPidfd(static_cast<int32_t>(::getpid()), 0));
  if (!self.valid()) {
    // ENOSYS before Linux 5.3; EPERM or ENOSYS from a seccomp filter.
    return Kernel{errno != ENOSYS && errno != EPERM, false, false};
  }
  Kernel kernel;
  kernel.pidfdOpen = true;
  struct statfs fs {};
  kernel.pidfs = ::fstatfs(self.get(), &fs) == 0 && fs.f_type == kPidfsMagic;
  PidfdInfo info{};
  info.mask = kInfoCreds;
  kernel.pidfdInfo = ::ioctl(self.get(), kGetInfo, &info) == 0;
  return kernel;
}

Look lookAt(int32_t pid, ProcessMark* mark, Fd* pidfd, const Kernel& kernel) {
  if (pid <= 0) {
    errno = ESRCH;
    return Look::Ended;
  }
  if (!kernel.pidfdOpen) return lookThroughProc(pid, mark);
  Fd fd(openPidfd(pid, 0));
  if (!fd.valid()) return whyNoPidfd(pid);
  ProcessMark found{pid, 0, 0};
  Look look = keyOf(fd, pid, kernel, &found.key);
  if (look == Look::Process) look = uidOf(fd, pid, kernel, &found.uid);
  if (look != Look::Process) return look;
  *mark = found;
  *pidfd = std::move(fd);
  return Look::Process;
}

Look lookAgain(const ProcessMark& mark, const Fd& held, uint32_t* uid, Fd* opened,
               const Kernel& kernel) {
  // A held pidfd names the process itself, which keeps its pid until it ends.
  if (held.valid()) return uidOf(held, mark.pid, kernel, uid);
  ProcessMark now;
  const Look look = lookAt(mark.pid, &now, opened, kernel);
  if (look != Look::Process) return look;
  if (now.key != mark.key) {
    opened->reset();
    return Look::Replaced;
  }
  *uid = now.uid;
  return Look::Process;
}

Signalled signalIfSame(const ProcessMark& mark, const Fd& held, int sig, uint32_t* uidNow,
                       const Kernel& kernel) {
  Fd opened;
  switch (lookAgain(mark, held, uidNow, &opened, kernel)) {
    case Look::Process:
      break;
    case Look::Ended:
      return afterTheEnd(mark.pid, kernel);
    case Look::Replaced:
      return Signalled::Replaced;
    case Look::Thread:
      return Signalled::Thread;
    case Look::Failed:
      return Signalled::Failed;
  }
  if (*uidNow != mark.uid) return Signalled::OtherUser;
  // Without pidfds the signal goes by pid; a process that took the pid between
  // the look above and this kill() cannot be excluded here.
  const bool sent = kernel.pidfdOpen ? sendThrough(held.valid() ? held : opened, sig)
                                     : ::kill(mark.pid, sig) == 0;
  if (sent) return Signalled::Yes;
  return errno == ESRCH ? afterTheEnd(mark.pid, kernel) : Signalled::Failed;
}

namespace {

// Whether the descriptor named `fd` in the /proc/<pid>/fd directory `dir`
// has the file of `device` and `inode` open. Through the link, to the file
// that the descriptor has open; one that is closed meanwhile is not it.
// Asked for no time, which would make the kernel stamp the FIFO's next
// write finely and write its inode back.
bool refersTo(const Fd& dir, const char* fd, dev_t device, ino_t inode) {
  struct statx st {};
  return ::statx(dir.get(), fd, 0, STATX_INO, &st) == 0 && st.stx_ino == inode &&
         makedev(st.stx_dev_major, st.stx_dev_minor) == device;
}

// The descriptors that a client has open first, above the standard ones:
// where its FIFO is, as a rule.
constexpr int kFirstDescriptors = 16;

// Whether the process that `pidfd` names has the file of `device` and
// `inode` open in one of its first descriptors, each copied in turn with
// pidfd_getfd (Linux 5.6), looked at and closed: nothing of /proc is made
// for it, which costs the kernel more for a process that it has not shown
// before. Nothing when no copy can be had at all (ptrace rights refused,
// or no descriptor left).
std::optional<bool> holdsAmongFirst(const Fd& pidfd, dev_t device, ino_t inode) {
  for (int fd = STDERR_FILENO + 1; fd < kFirstDescriptors; ++fd) {
    const Fd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (!copy.valid() && errno == EBADF) continue;  // not open
    if (!copy.valid()) return std::nullopt;
    struct statx st {};
    if (::statx(copy.get(), "", AT_EMPTY_PATH, STATX_INO, &st) == 0 && st.stx_ino == inode &&
        makedev(st.stx_dev_major, st.stx_dev_minor) == device) {
      return true;
    }
  }
  return false;
}

}  // namespace

Holding holdsFile(int32_t pid, const Fd& pidfd, dev_t device, ino_t inode) {
  if (pidfd.valid() && holdsAmongFirst(pidfd, device, inode) == true) return Holding::Yes;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  const Fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return errno == ENOENT || errno == ESRCH ? Holding::Ended : Holding::Failed;
  // Each descriptor looked at costs the kernel an entry of /proc of its
  // own, and a client's FIFO is most often the last file that it opened.
  // Where the kernel counts a process's descriptors (the directory's size,
  // Linux 6.2), that file is the count less one when they have no gaps:
  // it is looked at first.
  struct statx size {};
  if (::statx(dir.get(), "", AT_EMPTY_PATH, STATX_SIZE, &size) == 0 && size.stx_size > 0) {
    char last[24];
    std::snprintf(last, sizeof last, "%llu", static_cast<unsigned long long>(size.stx_size - 1));
    if (refersTo(dir, last, device, inode)) return Holding::Yes;
  }
  // Otherwise all of them, read in chunks, each from its highest descriptor down.
  alignas(dirent64) char entries[4096];
  for (;;) {
    const ssize_t got =
        retryOnEintr([&] { return ::getdents64(dir.get(), entries, sizeof entries); });
    if (got < 0) return errno == ENOENT || errno == ESRCH ? Holding::Ended : Holding::Failed;
    if (got == 0) return Holding::No;
    // The offsets of the chunk's entries, to go through them backwards.
    uint16_t offsets[sizeof entries / offsetof(dirent64, d_name)];
    size_t count = 0;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      if (entry->d_name[0] != '.') offsets[count++] = static_cast<uint16_t>(at);
      at += entry->d_reclen;
    }
    while (count > 0) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + offsets[--count]);
      if (refersTo(dir, entry->d_name, device, inode)) return Holding::Yes;
    }
  }
}

bool mayBeOpening(int32_t pid) {
  char buf[1024];
  std::string_view rest;
  if (statFields(ProcDir{pid, -1}, buf, &rest) != Look::Process) return false;
  return rest[1] == 'R' || rest[1] == 'D';
}
