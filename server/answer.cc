#include "server/answer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>

#include "common/diag.h"
#include "common/signals.h"
#include "server/server.h"

namespace {

volatile sig_atomic_t answerTimedOut = 0;

void onAlarm(int) { answerTimedOut = 1; }

// Arms a repeating real-time timer for as long as it lives, so that a
// blocking open is interrupted at every tick, even if one came before it.
class AnswerTicks {
 public:
  AnswerTicks() {
    constexpr suseconds_t kTick = kAnswerRecheckMilliseconds * 1000;
    const itimerval every{{0, kTick}, {0, kTick}};
    armed_ = ::setitimer(ITIMER_REAL, &every, nullptr) == 0;
  }
  ~AnswerTicks() {
    const itimerval off{};
    (void)::setitimer(ITIMER_REAL, &off, nullptr);  // disarming cannot fail with a valid value
  }
  AnswerTicks(const AnswerTicks&) = delete;
  AnswerTicks& operator=(const AnswerTicks&) = delete;
  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
};

constexpr char kNoReader[] = "no reader within 3 s";
static_assert(kAnswerWaitSeconds == 3, "kNoReader names the bound");

Delivery dropped(Drop* drop, const char* reason, int error = 0) {
  *drop = Drop{reason, error};
  return Delivery::Dropped;
}

Delivery failed(Drop* drop, const char* call) { return dropped(drop, call, errno); }

}  // namespace

bool installAnswerTimer() { return setDisposition(SIGALRM, onAlarm); }

bool Answers::reserve() {
  if (!reserve_.valid()) reserve_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return reserve_.valid();
}

int Answers::openFifo(const char* path, int flags) {
  flags |= O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path, flags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && reserve_.valid()) {
    // The descriptor kept for this is let go for the answer; it is taken
    // again at the next answer, once there is one to spare.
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

Delivery Answers::open(const ClientFifo& to, Fd* fd, Drop* drop) {
  (void)reserve();  // when there is a descriptor to spare again
  fd->reset(openFifo(to.name.data(), O_NONBLOCK));
  if (fd->valid()) {
    forget(to.name);  // it reads
  } else if (errno == ENOENT) {
    forget(to.name);
    return Delivery::Gone;
  } else if (errno != ENXIO) {
    return failed(drop, "open");
  } else if (stillUnread(to)) {
    return Delivery::Unread;
  } else if (const Delivery waited = awaitReader(to, fd, drop); waited != Delivery::Sent) {
    return waited;
  }
  // Only a pipe has a pipe buffer size; unlike fstat, this leaves the
  // FIFO's timestamps alone (bench/README.md tells what that saves).
  if (::fcntl(fd->get(), F_GETPIPE_SZ) < 0) return dropped(drop, "not a FIFO");
  return Delivery::Sent;
}

// The open blocks until the client opens its end, and at every tick the
// server looks whether it should go on waiting. Any failure but "no reader
// yet" is one that waiting will not mend, and ends the wait at once.
Delivery Answers::awaitReader(const ClientFifo& to, Fd* fd, Drop* drop) {
  // No answer is tried for a process that has ended.
  EndWatch client(to.pid);
  if (client.ended()) return dropped(drop, "its process has ended");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerWaitSeconds);
  const AnswerTicks ticks;
  if (!ticks.armed()) return failed(drop, "setitimer");
  for (;;) {
    answerTimedOut = 0;
    fd->reset(openFifo(to.name.data(), 0));
    if (fd->valid()) break;
    if (errno == ENOENT) return Delivery::Gone;
    if (errno != EINTR) return failed(drop, "open");
    if (stopRequested) return dropped(drop, "a stop signal came first");
    if (!answerTimedOut) continue;  // another signal's handler ran
    if (client.ended()) return dropped(drop, "its process has ended");
    if (std::chrono::steady_clock::now() >= deadline) {
      // This client is not waited for again until it is seen reading.
      ProcessMark mark;
      Fd pidfd;
      if (lookAt(to.pid, &mark, &pidfd) == Look::Process) {
        unread_.insert_or_assign(std::string(to.name), mark.start);
      }
      return dropped(drop, kNoReader);
    }
  }
  // Never block in the write on a FIFO that its reader has filled: the
  // answer fits in an empty FIFO whole, and a full one gets none.
  if (!setNonBlocking(fd->get(), true)) return failed(drop, "fcntl");
  return Delivery::Sent;
}

Delivery Answers::write(const Fd& fd, const Reply& reply, Drop* drop) {
  if (!writeRecord(fd.get(), &reply, sizeof reply)) return failed(drop, "write");
  return Delivery::Sent;
}

Delivery Answers::send(const ClientFifo& to, const Reply& reply, Drop* drop) {
  Fd fd;
  const Delivery opened = open(to, &fd, drop);
  return opened == Delivery::Sent ? write(fd, reply, drop) : opened;
}

void sayDropped(const ClientFifo& to, const Drop& drop) {
  diag("dropped the answer to %s: %s%s%s", to.name.data(), drop.reason, drop.error ? ": " : "",
       drop.error ? std::strerror(drop.error) : "");
}
