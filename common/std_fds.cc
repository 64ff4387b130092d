/*
 * Fills the gaps among descriptors 0, 1 and 2 from a single /dev/null, opened for both reading and
 * writing and duplicated onto each one still closed. When none is closed, nothing is opened.
 */
#include "common/std_fds.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "common/diag.h"

namespace {

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

}  // namespace

bool openStandardDescriptors() {
  if (!isClosed(STDIN_FILENO) && !isClosed(STDOUT_FILENO) && !isClosed(STDERR_FILENO)) return true;
  // Not close-on-exec: children share it. It lands on the lowest closed one.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) {
    diag("cannot open /dev/null for a closed standard descriptor: %s", std::strerror(errno));
    return false;
  }
  bool done = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO && done; ++fd) {
    // With 0 and 2 closed, open has already filled 0, so only 2 is duplicated here.
    if (isClosed(fd)) done = ::dup2(null, fd) == fd;
  }
  if (!done) diag("cannot put /dev/null on a closed standard descriptor: %s", std::strerror(errno));
  // At 2 or below, it is itself one of the filled descriptors and must stay open.
  if (null > STDERR_FILENO) (void)::close(null);  // /dev/null: nothing to flush
  return done;
}
