#include "server/answer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>

#include "common/fd.h"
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

Delivery failure(const char* what, std::string* why) {
  *why = std::string(what) + ": " + std::strerror(errno);
  return Delivery::Dropped;
}

Delivery dropped(std::string reason, std::string* why) {
  *why = std::move(reason);
  return Delivery::Dropped;
}

// Opens the FIFO at `to` for writing into `*fd`, non-blocking, and returns
// Sent once it is open, when only the write is left. A client that already
// waits for its answer is found at once without a timer; otherwise the open
// blocks until the client opens its end, and at every tick the server looks
// whether it should go on waiting. Any failure but "no reader yet" is one
// that waiting will not mend, and ends the wait at once.
Delivery openForAnswer(const ClientFifo& to, const Kernel& kernel, Fd* fd, std::string* why) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  const char* const path = to.name.data();
  fd->reset(::open(path, kFlags | O_NONBLOCK));
  if (fd->valid()) return Delivery::Sent;
  if (errno == ENOENT) return Delivery::Gone;
  if (errno != ENXIO) return failure("open", why);
  // No reader: no answer is tried for a process that has ended.
  EndWatch client(to.pid, kernel);
  if (client.ended()) return dropped("its process has ended", why);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kAnswerWaitSeconds);
  const AnswerTicks ticks;
  if (!ticks.armed()) return failure("setitimer", why);
  for (;;) {
    answerTimedOut = 0;
    fd->reset(::open(path, kFlags));
    if (fd->valid()) break;
    if (errno == ENOENT) return Delivery::Gone;
    if (errno != EINTR) return failure("open", why);
    if (stopRequested) return dropped("a stop signal came first", why);
    if (!answerTimedOut) continue;  // another signal's handler ran
    if (client.ended()) return dropped("its process has ended", why);
    if (std::chrono::steady_clock::now() >= deadline) {
      return dropped("no reader within " + std::to_string(kAnswerWaitSeconds) + " s", why);
    }
  }
  // Never block in the write on a FIFO that its reader has filled: the
  // answer fits in an empty FIFO whole, and a full one gets none.
  if (!setNonBlocking(fd->get(), true)) return failure("fcntl", why);
  return Delivery::Sent;
}

}  // namespace

bool installAnswerTimer() { return setDisposition(SIGALRM, onAlarm); }

Delivery sendReply(const ClientFifo& to, const Reply& reply, const Kernel& kernel,
                   std::string* why, FifoFile* opened) {
  Fd fd;
  if (const Delivery got = openForAnswer(to, kernel, &fd, why); got != Delivery::Sent) return got;
  // Only a pipe has a pipe buffer size; unlike fstat, this leaves the
  // FIFO's timestamps alone (bench/README.md tells what that saves).
  if (::fcntl(fd.get(), F_GETPIPE_SZ) < 0) {
    *why = "not a FIFO";
    return Delivery::Dropped;
  }
  struct stat st {};
  if (opened != nullptr && ::fstat(fd.get(), &st) == 0) {
    *opened = FifoFile{st.st_dev, st.st_ino, st.st_uid};
  }
  if (!writeRecord(fd.get(), &reply, sizeof reply)) return failure("write", why);
  return Delivery::Sent;
}
