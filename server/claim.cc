#include "server/claim.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "common/diag.h"
#include "common/file_kind.h"
#include "protocol/protocol.h"

namespace {

Claim refused(Refusal why) {
  Claim claim;
  claim.refused = why;
  return claim;
}

// None when another server changed the FIFO's name first: it is tried again.
using Try = std::optional<Claim>;

// Through /proc/self/fd, a name that no other process can change.
Fd reopen(const Fd& file, int flags) {
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  return Fd(::open(path.c_str(), flags | O_CLOEXEC));
}

// Mode 0600, so that no other user can write requests into it.
Claim lock(Fd fifo, const struct stat& st) {
  if (::flock(fifo.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return refused(Refusal::Running);
    diag("cannot lock %s: %s", SERVER_FIFO, std::strerror(errno));
    return refused(Refusal::Failed);
  }
  if (::fchmod(fifo.get(), kFifoMode) != 0) {
    diag("cannot give %s mode %04o: %s", SERVER_FIFO, kFifoMode, std::strerror(errno));
    return refused(Refusal::Failed);
  }
  Claim claim;
  claim.fifo = std::move(fifo);
  claim.own = st;
  return claim;
}

bool stillNamed(const struct stat& st) {
  struct stat now = {};
  return ::lstat(SERVER_FIFO, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// What stands at the name, opened as `found` (O_PATH, not followed): a live
// server's FIFO, one that no process reads any more, to take over, or a file
// to leave alone, and name.
Try takeOver(const Fd& found) {
  struct stat st = {};
  if (::fstat(found.get(), &st) != 0) {
    diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    return refused(Refusal::Failed);
  }
  if (!S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a server's FIFO; remove it to start a server here", SERVER_FIFO,
         fileKind(st.st_mode, Language::English));
    return refused(Refusal::InTheWay);
  }
  // A FIFO that some process reads belongs to a running server.
  const Fd probe = reopen(found, O_WRONLY | O_NONBLOCK);
  const int error = errno;
  if (probe.valid()) return refused(Refusal::Running);
  if (st.st_uid != ::geteuid()) {
    diag("%s is a FIFO of uid %u, not of this server's uid %u; remove it to start a server here",
         SERVER_FIFO, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return refused(Refusal::InTheWay);
  }
  if (error != ENXIO) {
    diag("cannot open %s to see whether a server reads it: %s", SERVER_FIFO, std::strerror(error));
    return refused(Refusal::Failed);
  }
  Fd fifo = reopen(found, O_RDWR | O_NONBLOCK);
  if (!fifo.valid()) {
    diag("cannot open %s: %s", SERVER_FIFO, std::strerror(errno));
    return refused(Refusal::Failed);
  }
  Claim claim = lock(std::move(fifo), st);
  if (!claim.fifo.valid()) return claim;
  // A server that took it over first may have removed it since.
  if (!stillNamed(st)) return std::nullopt;
  diag("took over %s, left behind by a server that has ended", SERVER_FIFO);
  return claim;
}

// Another user who can write the directory may have put a file of theirs
// at `aside` in between.
Claim lockAside(const char* aside) {
  Fd fifo(::open(aside, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st = {};
  if (!fifo.valid() || ::fstat(fifo.get(), &st) != 0) {
    diag("cannot open %s: %s", aside, std::strerror(errno));
    return refused(Refusal::Failed);
  }
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    diag("cannot create %s: %s was replaced by another file", SERVER_FIFO, aside);
    return refused(Refusal::Failed);
  }
  return lock(std::move(fifo), st);
}

// Made under a name of this process's own, opened and locked there, and only
// then linked to its name, where link makes no second: a FIFO at that name
// always has its server, so that one starting at the same time never takes
// it for one left behind.
Try create() {
  char aside[64];
  std::snprintf(aside, sizeof aside, ".%s.%d", SERVER_FIFO, static_cast<int>(::getpid()));
  // One that an earlier process with this pid left is removed first.
  if (::mkfifo(aside, kFifoMode) != 0 &&
      (errno != EEXIST || ::unlink(aside) != 0 || ::mkfifo(aside, kFifoMode) != 0)) {
    diag("cannot create %s as %s: %s", SERVER_FIFO, aside, std::strerror(errno));
    return refused(Refusal::Failed);
  }
  Try made = lockAside(aside);
  if (made->fifo.valid() && ::link(aside, SERVER_FIFO) != 0) {
    if (errno == EEXIST) {
      made.reset();
    } else {
      diag("cannot create %s: %s", SERVER_FIFO, std::strerror(errno));
      made = refused(Refusal::Failed);
    }
  }
  (void)::unlink(aside);  // nothing more can be done if this fails
  return made;
}

constexpr int kClaimTries = 8;

}  // namespace

Claim claimServerFifo() {
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    const Fd found(::open(SERVER_FIFO, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.valid() && errno != ENOENT) {
      diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
      return refused(Refusal::Failed);
    }
    Try claim = found.valid() ? takeOver(found) : create();
    if (claim) return std::move(*claim);
  }
  diag("%s kept changing while this server tried to claim it; not started", SERVER_FIFO);
  return refused(Refusal::Failed);
}

void removeServerFifo(const struct stat& own) {
  struct stat now = {};
  if (::lstat(SERVER_FIFO, &now) != 0) {
    diag("cannot remove %s: %s", SERVER_FIFO, std::strerror(errno));
    return;
  }
  if (now.st_dev != own.st_dev || now.st_ino != own.st_ino) {
    diag("%s is no longer the FIFO this server opened; left in place", SERVER_FIFO);
    return;
  }
  if (::unlink(SERVER_FIFO) != 0) diag("cannot remove %s: %s", SERVER_FIFO, std::strerror(errno));
}
