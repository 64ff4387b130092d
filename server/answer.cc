#include "server/answer.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>

#include "common/fd.h"
#include "common/signals.h"

namespace {

volatile sig_atomic_t answerTimedOut = 0;

void onAlarm(int) { answerTimedOut = 1; }

// Arms a repeating real-time timer for as long as it lives, so that a
// blocking open is interrupted even if the first expiry came before it.
class AnswerDeadline {
 public:
  AnswerDeadline() {
    answerTimedOut = 0;
    const itimerval every{{kAnswerWaitSeconds, 0}, {kAnswerWaitSeconds, 0}};
    armed_ = ::setitimer(ITIMER_REAL, &every, nullptr) == 0;
  }
  ~AnswerDeadline() {
    const itimerval off{};
    (void)::setitimer(ITIMER_REAL, &off, nullptr);  // disarming cannot fail with a valid value
  }
  AnswerDeadline(const AnswerDeadline&) = delete;
  AnswerDeadline& operator=(const AnswerDeadline&) = delete;
  bool armed() const { return armed_; }

 private:
  bool armed_ = false;
};

Delivery failure(const char* what, std::string* why) {
  *why = std::string(what) + ": " + std::strerror(errno);
  return Delivery::Dropped;
}

// Opens the FIFO at `path` for writing into `*fd`, non-blocking, and
// returns Sent once it is open, when only the write is left. A client that
// already waits for its answer is found at once without a timer; otherwise
// the open blocks, under the deadline, until the client opens its end.
Delivery openForAnswer(const char* path, Fd* fd, std::string* why) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  fd->reset(::open(path, kFlags | O_NONBLOCK));
  if (fd->valid()) return Delivery::Sent;
  if (errno == ENOENT) return Delivery::Gone;
  if (errno != ENXIO) return failure("open", why);
  const AnswerDeadline deadline;
  if (!deadline.armed()) return failure("setitimer", why);
  for (;;) {
    fd->reset(::open(path, kFlags));
    if (fd->valid()) break;
    if (errno == ENOENT) return Delivery::Gone;
    if (errno != EINTR) return failure("open", why);
    if (answerTimedOut) {
      *why = "no reader within " + std::to_string(kAnswerWaitSeconds) + " s";
      return Delivery::Dropped;
    }
  }
  // Never block in the write on a FIFO that its reader has filled: the
  // answer fits in an empty FIFO whole, and a full one gets none.
  if (!setNonBlocking(fd->get(), true)) return failure("fcntl", why);
  return Delivery::Sent;
}

}  // namespace

bool installAnswerTimer() { return setDisposition(SIGALRM, onAlarm); }

Delivery sendReply(const ClientFifo& to, const Reply& reply, std::string* why) {
  Fd fd;
  if (const Delivery opened = openForAnswer(to.name.data(), &fd, why); opened != Delivery::Sent) {
    return opened;
  }
  // Only a pipe has a pipe buffer size; unlike fstat, this leaves the
  // FIFO's timestamps alone (bench/README.md tells what that saves).
  if (::fcntl(fd.get(), F_GETPIPE_SZ) < 0) {
    *why = "not a FIFO";
    return Delivery::Dropped;
  }
  if (!writeRecord(fd.get(), &reply, sizeof reply)) return failure("write", why);
  return Delivery::Sent;
}
