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

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Opens the FIFO for writing, non-blocking. A client that already waits for
// its answer is found at once without a timer; otherwise the open blocks,
// under the deadline, until the client opens its end for reading.
Fd openForAnswer(const std::string& path, std::string* why) {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::open(path.c_str(), kFlags | O_NONBLOCK));
  if (fd.valid()) return fd;
  if (errno == ENOENT) return fd;
  if (errno != ENXIO) {
    *why = failure("open");
    return fd;
  }
  const AnswerDeadline deadline;
  if (!deadline.armed()) {
    *why = failure("setitimer");
    return fd;
  }
  for (;;) {
    fd.reset(::open(path.c_str(), kFlags));
    if (fd.valid()) {
      // Never block in the write on a FIFO that its reader has filled: the
      // answer fits in an empty FIFO whole, and a full one gets none.
      if (!setNonBlocking(fd.get(), true)) {
        *why = failure("fcntl");
        fd.reset();
      }
      return fd;
    }
    if (errno == ENOENT) return fd;
    if (errno != EINTR) {
      *why = failure("open");
      return fd;
    }
    if (answerTimedOut) {
      *why = "no reader within " + std::to_string(kAnswerWaitSeconds) + " s";
      return fd;
    }
  }
}

}  // namespace

bool installAnswerTimer() { return setDisposition(SIGALRM, onAlarm); }

bool sendReply(std::string_view fifo, const Reply& reply, std::string* why) {
  if (!parseClientFifoName(fifo)) {
    *why = "not a client FIFO name";
    return false;
  }
  const std::string path(fifo);
  const Fd fd = openForAnswer(path, why);
  if (!fd.valid()) return false;
  // Only a pipe has a pipe buffer size. This test, unlike fstat, does not
  // ask for the FIFO's ctime: after such a query the kernel gives the next
  // write a fresh fine-grained timestamp and writes the FIFO's inode back to
  // disk, which with an fstat before every answer cost more than the rest
  // of the answer.
  if (::fcntl(fd.get(), F_GETPIPE_SZ) < 0) {
    *why = "not a FIFO";
    return false;
  }
  if (!writeRecord(fd.get(), &reply, sizeof reply)) {
    *why = failure("write");
    return false;
  }
  return true;
}
