#include "server/process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "common/fd.h"

std::optional<uint64_t> processStartTime(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const Fd stat(::open(path, O_RDONLY | O_CLOEXEC));
  if (!stat.valid()) return std::nullopt;
  char buf[1024];
  const ssize_t got = readSome(stat.get(), buf, sizeof buf);
  if (got <= 0) return std::nullopt;
  // "pid (comm) state ppid ..." where comm may hold spaces and parentheses:
  // the fields after the last ')' are plain numbers, and the start time is
  // the 20th of them (field 22 of the whole line).
  const std::string_view line(buf, static_cast<size_t>(got));
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  for (int field = 3; field < 22; ++field) {
    const size_t space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest = rest.substr(space);
  }
  rest.remove_prefix(1);
  uint64_t start = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
  if (ec != std::errc() || end == rest.data()) return std::nullopt;
  return start;
}

Signalled signalIfSame(int32_t pid, uint64_t startTime, int sig) {
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) return errno == ESRCH ? Signalled::Ended : Signalled::Failed;
  const auto now = processStartTime(pid);
  if (!now) return Signalled::Ended;
  if (*now != startTime) return Signalled::Replaced;
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0) return Signalled::Yes;
  return errno == ESRCH ? Signalled::Ended : Signalled::Failed;
}
