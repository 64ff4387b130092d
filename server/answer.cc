#include "server/answer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "server/events.h"
#include "server/limits.h"

namespace {

constexpr uint32_t kNameChanged = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kWatched = IN_OPEN | IN_CLOSE_NOWRITE | kNameChanged;

Delivery dropped(Drop* drop, const char* reason, int error = 0) {
  *drop = Drop{reason, error};
  return Delivery::Dropped;
}

Delivery failed(Drop* drop, const char* call) { return dropped(drop, call, errno); }

std::string procPath(const Fd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// Whether a reader has open the FIFO that `writer` has open for writing
// only: poll says POLLERR for as long as none has.
bool hasReader(const Fd& writer) {
  pollfd fifo{writer.get(), POLLOUT, 0};
  return retryOnEintr([&] { return ::poll(&fifo, 1, 0); }) >= 0 && (fifo.revents & POLLERR) == 0;
}

// Whether `name` stands for the file that `fd` has open. Asked for no time,
// which would make the kernel stamp the FIFO's next write finely.
enum class Named { Same, Other, None };
Named named(const char* name, const Fd& fd) {
  struct statx at = {};
  struct statx open = {};
  if (::statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW, STATX_INO, &at) != 0) {
    return errno == ENOENT ? Named::None : Named::Other;
  }
  const bool same = ::statx(fd.get(), "", AT_EMPTY_PATH, STATX_INO, &open) == 0 &&
                    at.stx_ino == open.stx_ino && at.stx_dev_major == open.stx_dev_major &&
                    at.stx_dev_minor == open.stx_dev_minor;
  return same ? Named::Same : Named::Other;
}

// Readable once its process has ended, a zombie too. Without one (a thread's
// id, or no descriptor left) the wait ends only at a reader, the bound or a
// signal.
Fd pidfdOf(int32_t pid, bool* ended) {
  Fd pidfd(openPidfd(pid));
  *ended = !pidfd.valid() && errno == ESRCH;
  return pidfd;
}

}  // namespace

FifoWatch::FifoWatch(const char* path, bool followLink)
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!inotify_.valid()) return;
  wd_ = ::inotify_add_watch(inotify_.get(), path, kWatched | (followLink ? 0 : IN_DONT_FOLLOW));
  if (wd_ < 0) {
    const int error = errno;
    inotify_.reset();
    errno = error;
  }
}

bool FifoWatch::watches(const Fd& fd) {
  return ::inotify_add_watch(inotify_.get(), procPath(fd).c_str(), kWatched) == wd_;
}

uint32_t FifoWatch::take() {
  alignas(inotify_event) char events[1024];
  uint32_t seen = 0;
  if (!valid()) return seen;
  ssize_t n;
  while ((n = readSome(inotify_.get(), events, sizeof events)) > 0) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      seen |= event->mask;
      at += static_cast<ssize_t>(sizeof *event + event->len);
    }
  }
  return seen;
}

Answers::Answers(std::chrono::milliseconds bound)
    : bound_(bound), noReader_("no reader within " + limitText(bound)) {}

bool Answers::reserve() {
  if (!reserve_.valid()) reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return reserve_.valid();
}

// The descriptor in reserve is let go when no other is left.
int Answers::openFifo(const char* path, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path, flags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_.valid()) {
    reserve_.reset();
    fd = ::open(path, flags);
  }
  return fd;
}

void Answers::forget(std::string_view name) {
  if (unread_.empty()) return;
  if (const auto found = unread_.find(name); found != unread_.end()) unread_.erase(found);
}

bool Answers::stillUnread(const ClientFifo& to) {
  if (unread_.empty()) return false;
  const auto found = unread_.find(to.name);
  if (found == unread_.end()) return false;
  uint32_t uid = 0;
  Fd pidfd;
  if (lookAgain(ProcessMark{to.pid, 0, found->second}, Fd(), &uid, &pidfd) == Look::Process) {
    return true;
  }
  unread_.erase(found);
  return false;
}

Delivery Answers::open(const ClientFifo& to, Fd* fd, Drop* drop, const Fd* process) {
  (void)reserve();  // when there is a descriptor to spare again
  fd->reset(openFifo(to.name.data(), O_WRONLY | O_NONBLOCK));
  if (fd->valid()) {
    forget(to.name);  // it reads
  } else if (errno == ENOENT) {
    forget(to.name);
    return Delivery::Gone;
  } else if (errno != ENXIO) {
    return failed(drop, "open");
  } else if (stillUnread(to)) {
    return Delivery::Unread;
  } else if (const Delivery waited = awaitReader(to, fd, drop, process);
             waited != Delivery::Opened) {
    return waited;
  }
  // Only a pipe has a pipe buffer size; unlike fstat, this leaves the
  // FIFO's timestamps alone (bench/README.md tells what that saves).
  if (::fcntl(fd->get(), F_GETPIPE_SZ) < 0) return dropped(drop, "not a FIFO");
  return Delivery::Opened;
}

// No reader has the FIFO open. The server opens it for reading and writing,
// which lets a client's blocking open through at once, takes a descriptor
// for writing only from that, and lets its own reader go: poll says POLLERR
// on that descriptor for as long as no reader has the FIFO. inotify, set on
// the name before the server's own opens, wakes the wait at each open and
// close and when the name changes (without it, only the bound does); the
// client's pidfd wakes it at the client's end.
Delivery Answers::awaitReader(const ClientFifo& to, Fd* fd, Drop* drop, const Fd* process) {
  bool ended = false;
  Fd own;
  if (process == nullptr || !process->valid()) {
    own = pidfdOf(to.pid, &ended);
    process = &own;
  }
  if (ended) return dropped(drop, "its process has ended");
  const auto deadline = Clock::now() + bound_;
  for (bool renamed = true; renamed;) {  // once for each file that the name stands for
    FifoWatch watch(to.name.data(), false);
    if (!watch.valid() && errno == ENOENT) return Delivery::Gone;
    Fd both(openFifo(to.name.data(), O_RDWR | O_NONBLOCK));
    if (!both.valid()) return errno == ENOENT ? Delivery::Gone : failed(drop, "open");
    if (::fcntl(both.get(), F_GETPIPE_SZ) < 0) return dropped(drop, "not a FIFO");
    if (watch.valid() && !watch.watches(both) && Clock::now() < deadline) continue;  // renamed
    fd->reset(::open(procPath(both).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd->valid()) return failed(drop, "open");
    both.reset();
    // The opens and the close so far are the server's own, and a reader's
    // open meanwhile merges with them; a reader's close does not.
    const bool cameAndWent = (watch.take() & IN_CLOSE_NOWRITE) != 0;
    if (cameAndWent || hasReader(*fd)) return Delivery::Opened;
    const Delivery waited = awaitReaderOn(to, *fd, watch, *process, deadline, drop, &renamed);
    if (!renamed) return waited;
  }
  return Delivery::Gone;
}

// A reader that came and went is answered as one that leaves after the
// open: the write tells. A close alone may be that of a descriptor that
// only names the FIFO (O_PATH), which Linux before 6.5 reports too.
Delivery Answers::awaitReaderOn(const ClientFifo& to, const Fd& fifo, FifoWatch& watch,
                                const Fd& process, Clock::time_point deadline, Drop* drop,
                                bool* renamed) {
  *renamed = false;
  uint32_t seen = 0;
  while (!hasReader(fifo) && !(seen & IN_OPEN && seen & IN_CLOSE_NOWRITE)) {
    if (terminationRequested()) return dropped(drop, "a stop signal came first");
    pollfd fds[] = {{watch.fd(), POLLIN, 0}, {process.get(), POLLIN, 0}};
    switch (awaitAny(fds, deadline)) {
      case Woken::Ready:
      case Woken::Signal:
        break;
      case Woken::TimedOut:
        if (hasReader(fifo)) return Delivery::Opened;
        noteUnread(to);
        return dropped(drop, noReader_.c_str());
      case Woken::Failed:
        return failed(drop, "poll");
    }
    seen |= watch.take();
    if (seen & kNameChanged) {
      const Named now = named(to.name.data(), fifo);
      if (now == Named::None) return Delivery::Gone;
      *renamed = now == Named::Other;
      if (*renamed) return Delivery::Gone;
      seen &= ~kNameChanged;
    }
    if (fds[1].revents != 0 && !hasReader(fifo)) return dropped(drop, "its process has ended");
  }
  return Delivery::Opened;
}

void Answers::noteUnread(const ClientFifo& to) {
  ProcessMark mark;
  Fd pidfd;
  if (lookAt(to.pid, &mark, &pidfd) == Look::Process) {
    unread_.insert_or_assign(std::string(to.name), mark.start);
  }
}

Delivery Answers::write(const Fd& fd, const Reply& reply, Drop* drop) {
  if (!writeRecord(fd.get(), &reply, sizeof reply)) return failed(drop, "write");
  return Delivery::Sent;
}

Delivery Answers::send(const ClientFifo& to, const Reply& reply, Drop* drop) {
  Fd fd;
  const Delivery opened = open(to, &fd, drop);
  return opened == Delivery::Opened ? write(fd, reply, drop) : opened;
}

void sayDropped(const ClientFifo& to, const Drop& drop) {
  diag("dropped the answer to %s: %s%s%s", to.name.data(), drop.reason, drop.error ? ": " : "",
       drop.error ? std::strerror(drop.error) : "");
}
