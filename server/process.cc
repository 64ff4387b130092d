#include "server/process.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

namespace {

// The start of /proc/<pid>/<file>, or why it cannot be had.
Look readProc(int32_t pid, const char* file, char* buf, size_t size, std::string_view* text) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/%s", pid, file);
  const Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT || errno == ESRCH ? Look::Ended : Look::Failed;
  const ssize_t got = readSome(fd.get(), buf, size);
  if (got < 0) return errno == ESRCH ? Look::Ended : Look::Failed;
  if (got == 0) return Look::Ended;  // the process went while the file was open
  *text = std::string_view(buf, static_cast<size_t>(got));
  return Look::Process;
}

std::optional<uint64_t> leadingNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

Look malformed() {
  errno = EPROTO;
  return Look::Failed;
}

// The fields of /proc/<pid>/stat from the space before the state letter on.
// They follow the last ')', since the command name before them may hold any.
Look statFields(int32_t pid, char (&buf)[1024], std::string_view* rest) {
  std::string_view line;
  if (const Look look = readProc(pid, "stat", buf, sizeof buf, &line); look != Look::Process) {
    return look;
  }
  const size_t close = line.rfind(')');
  *rest = close == std::string_view::npos ? "" : line.substr(close + 1);
  return rest->size() < 2 ? malformed() : Look::Process;
}

// When the process with `pid` started (field 22). A zombie, or one being
// torn down (Z, X), has Ended.
Look startTime(int32_t pid, uint64_t* ticks) {
  char buf[1024];
  std::string_view rest;
  if (const Look look = statFields(pid, buf, &rest); look != Look::Process) return look;
  if (rest[1] == 'Z' || rest[1] == 'X') return Look::Ended;
  for (int field = 3; field < 22 && !rest.empty(); ++field) {
    const size_t space = rest.find(' ', 1);
    rest = space == std::string_view::npos ? "" : rest.substr(space);
  }
  const auto start = rest.empty() ? std::nullopt : leadingNumber(rest.substr(1));
  if (!start) return malformed();
  *ticks = *start;
  return Look::Process;
}

// Whether the process that `pidfd` names has ended: its pidfd is readable
// from its exit on, zombie or reaped.
Look endOf(const Fd& pidfd) {
  pollfd ready{pidfd.get(), POLLIN, 0};
  const int n = retryOnEintr([&] { return ::poll(&ready, 1, 0); });
  if (n < 0) return Look::Failed;
  return n > 0 ? Look::Ended : Look::Process;
}

// The real uid of the process that `pidfd` names, which has `pid`, from its
// "Uid:" line. The pidfd is asked last: while its process lives the pid is
// its own, so that what /proc showed was that process's.
Look uidOf(const Fd& pidfd, int32_t pid, uint32_t* uid) {
  char buf[2048];
  std::string_view status;
  if (const Look look = readProc(pid, "status", buf, sizeof buf, &status); look != Look::Process) {
    return look;
  }
  constexpr std::string_view kLabel = "\nUid:\t";  // the name on line 1 has its newlines escaped
  const size_t at = status.find(kLabel);
  const auto real = at == std::string_view::npos ? std::nullopt
                                                 : leadingNumber(status.substr(at + kLabel.size()));
  if (!real || *real > UINT32_MAX) return malformed();
  *uid = static_cast<uint32_t>(*real);
  return endOf(pidfd);
}

// What a pid names now that the process that had it has ended.
Signalled afterTheEnd(int32_t pid) {
  ProcessMark now;
  Fd pidfd;
  switch (lookAt(pid, &now, &pidfd)) {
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

int openPidfd(int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Look lookAt(int32_t pid, ProcessMark* mark, Fd* pidfd) {
  if (pid <= 0) {
    errno = ESRCH;
    return Look::Ended;
  }
  Fd fd(openPidfd(pid));
  // pidfd_open refuses the id of a thread other than its process's: EINVAL
  // on Linux 6.1 and 6.12, ENOENT on later kernels.
  if (!fd.valid() && errno == ESRCH) return Look::Ended;
  if (!fd.valid()) return errno == EINVAL || errno == ENOENT ? Look::Thread : Look::Failed;
  ProcessMark found{pid, 0, 0};
  Look look = startTime(pid, &found.start);
  if (look == Look::Process) look = uidOf(fd, pid, &found.uid);
  if (look != Look::Process) return look;
  *mark = found;
  *pidfd = std::move(fd);
  return Look::Process;
}

Look lookAgain(const ProcessMark& mark, const Fd& held, uint32_t* uid, Fd* opened) {
  if (held.valid()) return uidOf(held, mark.pid, uid);
  ProcessMark now;
  const Look look = lookAt(mark.pid, &now, opened);
  if (look != Look::Process) return look;
  // Two processes share a start time only if the pid went round all others
  // within one clock tick.
  if (now.start != mark.start) {
    opened->reset();
    return Look::Replaced;
  }
  *uid = now.uid;
  return Look::Process;
}

Signalled signalIfSame(const ProcessMark& mark, const Fd& held, int sig, uint32_t* uidNow) {
  Fd opened;
  switch (lookAgain(mark, held, uidNow, &opened)) {
    case Look::Process:
      break;
    case Look::Ended:
      return afterTheEnd(mark.pid);
    case Look::Replaced:
      return Signalled::Replaced;
    case Look::Thread:
      return Signalled::Thread;
    case Look::Failed:
      return Signalled::Failed;
  }
  if (*uidNow != mark.uid) return Signalled::OtherUser;
  const Fd& pidfd = held.valid() ? held : opened;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0) return Signalled::Yes;
  return errno == ESRCH ? afterTheEnd(mark.pid) : Signalled::Failed;
}

namespace {

// Whether what `fd` names, at `dir` (AT_EMPTY_PATH: `fd` itself), is the
// file of `device` and `inode`. Asked for no time, which would make the
// kernel stamp the FIFO's next write finely and write its inode back.
bool isFile(int dir, const char* fd, int flags, dev_t device, ino_t inode) {
  struct statx st = {};
  return ::statx(dir, fd, flags, STATX_INO, &st) == 0 && st.stx_ino == inode &&
         makedev(st.stx_dev_major, st.stx_dev_minor) == device;
}

// The descriptors that a client has open first, above the standard ones:
// where its FIFO is, as a rule.
constexpr int kFirstDescriptors = 16;

// Whether the process that `pidfd` names holds the file in one of its first
// descriptors, each copied in turn with pidfd_getfd. This makes nothing of
// /proc, which costs the kernel far more for a process it has not shown
// before. Nothing when no copy can be had at all (ptrace rights refused, or
// no descriptor left).
std::optional<bool> holdsAmongFirst(const Fd& pidfd, dev_t device, ino_t inode) {
  for (int fd = STDERR_FILENO + 1; fd < kFirstDescriptors; ++fd) {
    const Fd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd.get(), fd, 0)));
    if (!copy.valid() && errno == EBADF) continue;  // not open
    if (!copy.valid()) return std::nullopt;
    if (isFile(copy.get(), "", AT_EMPTY_PATH, device, inode)) return true;
  }
  return false;
}

}  // namespace

Holding holdsFile(int32_t pid, const Fd& pidfd, dev_t device, ino_t inode) {
  if (pidfd.valid() && holdsAmongFirst(pidfd, device, inode) == true) return Holding::Yes;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/fd", pid);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path), ::closedir);
  if (!dir) return errno == ENOENT || errno == ESRCH ? Holding::Ended : Holding::Failed;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr && errno == 0) return Holding::No;
    if (entry == nullptr) {
      return errno == ENOENT || errno == ESRCH ? Holding::Ended : Holding::Failed;
    }
    if (entry->d_name[0] != '.' && isFile(::dirfd(dir.get()), entry->d_name, 0, device, inode)) {
      return Holding::Yes;
    }
  }
}

bool mayBeOpening(int32_t pid) {
  char buf[1024];
  std::string_view rest;
  if (statFields(pid, buf, &rest) != Look::Process) return false;
  return rest[1] == 'R' || rest[1] == 'D';
}
