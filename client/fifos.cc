#include "client/fifos.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/diag.h"
#include "common/file_kind.h"
#include "protocol/protocol.h"

namespace {

constexpr char kNoServer[] = "[ERROR] O servidor nao esta em execucao!\n";
constexpr char kOtherUser[] = "[ERROR] O servidor pertence a outro utilizador!\n";

void sayServerNotOurs(const struct stat& st) {
  diag("%s belongs to uid %u, and this client runs as uid %u", SERVER_FIFO,
       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  std::fputs(kOtherUser, stdout);
}

// Says why the server FIFO could not be opened. What stands at its name
// picks the words only: the client ends either way.
void refuseServerFifo(int error) {
  if (error == ENOENT) {
    std::fputs(kNoServer, stdout);
    return;
  }
  if (error == EMFILE || error == ENFILE) {  // the server may well run
    diag("cannot open %s: %s", SERVER_FIFO, errorText(error).c_str());
    return;
  }
  struct stat st = {};
  const bool seen = ::lstat(SERVER_FIFO, &st) == 0;
  if (seen && !S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a FIFO", SERVER_FIFO, fileKind(st.st_mode, Language::English));
    std::fputs(kNoServer, stdout);
  } else if (seen && st.st_uid != ::geteuid()) {
    sayServerNotOurs(st);
  } else if (error == ENXIO) {  // a FIFO that no server reads
    std::fputs(kNoServer, stdout);
  } else {
    diag("cannot open %s: %s", SERVER_FIFO, std::strerror(error));
    std::fputs(error == EACCES || error == EPERM ? kOtherUser : kNoServer, stdout);
  }
}

// Says why the file `st` at the client's FIFO name is not the client's to
// use, if it is not: another file, or another user's FIFO, who could put
// forged answers in it and take the server's.
bool saidNotOurs(const char* path, const struct stat& st) {
  if (!S_ISFIFO(st.st_mode)) {
    std::printf("[ERROR] %s ja existe e e %s, nao um FIFO! A sair...\n", path,
                fileKind(st.st_mode, Language::Portuguese));
    return true;
  }
  if (st.st_uid == ::geteuid()) return false;
  diag("%s is a FIFO of uid %u, not of this client's uid %u", path,
       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  std::printf("[ERROR] %s ja existe e pertence a outro utilizador! A sair...\n", path);
  return true;
}

}  // namespace

std::string errorText(int error) {
  std::string text = std::strerror(error);
  rlimit limit{};
  if (error == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    text += " (the limit is " + std::to_string(limit.rlim_cur) + ": ulimit -n)";
  }
  return text;
}

Fd openServerFifo() {
  // Non-blocking, so that a FIFO that no server reads is told at once; a
  // request that finds it full waits for room in poll.
  Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    refuseServerFifo(errno);
    return fd;
  }
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0) {
    diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    std::fputs(kNoServer, stdout);
    return Fd();
  }
  if (!S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a FIFO", SERVER_FIFO, fileKind(st.st_mode, Language::English));
    std::fputs(kNoServer, stdout);
    return Fd();
  }
  // Another user's server would refuse this client, and could not open its
  // FIFO to answer; another user could read what goes into theirs.
  if (st.st_uid != ::geteuid()) {
    sayServerNotOurs(st);
    return Fd();
  }
  return fd;
}

OwnFifo::OwnFifo(OwnFifo&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      dev_(other.dev_),
      ino_(other.ino_),
      ours_(std::exchange(other.ours_, false)) {}

OwnFifo::~OwnFifo() {
  // A name that now stands for another file is not ours to remove.
  if (!ours_ || !stillNamed()) return;
  if (::unlink(name_.c_str()) != 0 && errno != ENOENT) {
    diag("cannot remove %s: %s", name_.c_str(), std::strerror(errno));
  }
}

bool OwnFifo::make(std::string name) {
  name_ = std::move(name);
  const bool made = ::mkfifo(name_.c_str(), kFifoMode) == 0;
  if (!made && errno != EEXIST) {
    diag("cannot create %s: %s", name_.c_str(), errorText(errno).c_str());
    return false;
  }
  // Read and write (Linux allows it): the open waits for no writer, the
  // server's open for an answer finds a reader at once, and with a writer of
  // its own the FIFO never reads as ended, whoever opens and closes it.
  Fd opened(::open(name_.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (opened.valid()) return take(std::move(opened));
  const int error = errno;
  refuse(error);
  struct stat st = {};
  if (made && ::lstat(name_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
      st.st_uid == ::geteuid()) {
    (void)::unlink(name_.c_str());  // the one just made; the client is ending either way
  }
  return false;
}

void OwnFifo::refuse(int error) const {
  struct stat st = {};
  if (::lstat(name_.c_str(), &st) == 0 && saidNotOurs(name_.c_str(), st)) return;
  diag("cannot open %s: %s", name_.c_str(), errorText(error).c_str());
}

bool OwnFifo::take(Fd opened) {
  const char* path = name_.c_str();
  struct stat st = {};
  if (::fstat(opened.get(), &st) != 0) {
    diag("cannot look at %s: %s", path, std::strerror(errno));
    return false;
  }
  if (saidNotOurs(path, st)) return false;
  // One that an earlier process of this user and pid left is ours to use.
  if ((st.st_mode & 07777) != kFifoMode && ::fchmod(opened.get(), kFifoMode) != 0) {
    diag("cannot chmod %s: %s", path, std::strerror(errno));
    return false;
  }
  fd_ = std::move(opened);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  ours_ = true;
  return true;
}

bool OwnFifo::stillNamed() const {
  struct stat st = {};
  return ::lstat(name_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}
