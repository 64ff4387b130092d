/*
 * Thin wrappers over descriptor calls: reads and writes are retried through retryOnEintr, while
 * close is made once.
 */
#include "common/fd.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

void Fd::reset(int fd) {
  if (fd_ >= 0) {
    // Linux frees the descriptor even when close fails: nothing to retry.
    (void)::close(fd_);
  }
  fd_ = fd;
}

bool writeRecord(int fd, const void* buf, size_t n) {
  const ssize_t done = retryOnEintr([&] { return ::write(fd, buf, n); });
  if (done < 0) return false;
  // A short write is no error to the kernel and leaves errno alone, so a value is set here for the
  // caller to report.
  if (static_cast<size_t>(done) != n) {
    errno = EIO;
    return false;
  }
  return true;
}

ssize_t readSome(int fd, void* buf, size_t n) {
  return retryOnEintr([&] { return ::read(fd, buf, n); });
}

bool setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  // When the flag already stands as wanted, the second call is spared.
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}
