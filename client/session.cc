#include "client/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/diag.h"
#include "common/file_kind.h"
#include "common/signals.h"

namespace {

constexpr char kNoServer[] = "[ERROR] O servidor nao esta em execucao!\n";

// Set by the handlers; the waits act on them.
volatile sig_atomic_t closeappRequested = 0;
volatile sig_atomic_t stopSignal = 0;

// SIGUSR1: the server is shutting down and wants this client gone.
void closeapp(int) {
  closeappRequested = 1;
  pokeSignalPipe();
}

// SIGINT, SIGTERM, SIGHUP.
void onStop(int sig) {
  stopSignal = sig;
  pokeSignalPipe();
}

bool installSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // A write to a server FIFO that no server reads then fails with EPIPE.
  // The handlers restart the call they land in, so that a write to a full
  // terminal goes on instead of losing the output stdio had buffered for it;
  // poll, where the client waits, returns EINTR all the same, and the signal
  // pipe wakes it in any case.
  constexpr bool kRestart = true;
  return setDisposition(SIGPIPE, SIG_IGN) && openSignalPipe() &&
         setDisposition(SIGUSR1, closeapp, kRestart) && setDisposition(SIGINT, onStop, kRestart) &&
         setDisposition(SIGTERM, onStop, kRestart) && setDisposition(SIGHUP, onStop, kRestart);
}

// Opens /dev/null on each of descriptors 0 to 2 that the client was started
// without, so that none of our pipes or FIFOs takes a standard stream's
// number (a prompt written into the signal pipe, for instance). The
// descriptors opened here are the process's standard streams from now on.
bool openMissingStandardFds() {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    if (fd > STDERR_FILENO) {
      (void)::close(fd);  // all three were there already; nothing to flush
      return true;
    }
  }
}

}  // namespace

Session::Session() : input_(STDIN_FILENO) {
  if (!openMissingStandardFds()) {
    diag("cannot open /dev/null: %s", std::strerror(errno));
    std::exit(1);
  }
  struct stat st {};
  if (::lstat(SERVER_FIFO, &st) != 0) {
    if (errno != ENOENT) diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    std::fputs(kNoServer, stdout);
    std::exit(1);
  }
  if (!installSignals()) {
    diag("cannot set up signal handling: %s", std::strerror(errno));
    std::exit(1);
  }
  const pid_t pid = ::getpid();
  ownFifo_ = clientFifoName(pid);
  putField(request_.fifo, ownFifo_);
  request_.pid = pid;
  createOwnFifo();
  openServerFifo();
}

void Session::createOwnFifo() {
  if (::mkfifo(ownFifo_.c_str(), kFifoMode) == 0) {
    ownFifoMade_ = true;
    return;
  }
  if (errno != EEXIST) {
    diag("cannot create %s: %s", ownFifo_.c_str(), std::strerror(errno));
    std::exit(1);
  }
  // A FIFO left by an earlier process with this pid is ours to use; any
  // other file of that name is not ours to touch.
  struct stat st {};
  if (::lstat(ownFifo_.c_str(), &st) != 0) {
    diag("cannot look at %s: %s", ownFifo_.c_str(), std::strerror(errno));
    std::exit(1);
  }
  if (!S_ISFIFO(st.st_mode)) {
    std::printf("[ERROR] %s ja existe e e %s, nao um FIFO! A sair...\n", ownFifo_.c_str(),
                fileKind(st.st_mode, Language::Portuguese));
    std::exit(1);
  }
  ownFifoMade_ = true;
}

void Session::openServerFifo() {
  // Non-blocking, so that a FIFO left behind by a server that has ended
  // (no reader) is told at once instead of waited on for ever.
  Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno != ENXIO && errno != ENOENT) {
      diag("cannot open %s: %s", SERVER_FIFO, std::strerror(errno));
    }
    std::fputs(kNoServer, stdout);
    finish(1);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    diag("%s is not a FIFO", SERVER_FIFO);
    std::fputs(kNoServer, stdout);
    finish(1);
  }
  // Requests are written blocking: a server busy with a long request is
  // waited for, not taken for gone.
  if (!setNonBlocking(fd.get(), false)) {
    diag("fcntl %s: %s", SERVER_FIFO, std::strerror(errno));
    finish(1);
  }
  server_ = std::move(fd);
}

std::optional<std::string> Session::readLine(const char* prompt, size_t max) {
  actOnSignals();
  std::fputs(prompt, stdout);
  while (!input_.ready(max)) {
    waitReadable(input_.fd());
    if (input_.fill() == LineReader::Fill::End && input_.error() != 0 && input_.error() != EIO) {
      diag("read standard input: %s", std::strerror(input_.error()));
    }
  }
  return input_.take(max);
}

void Session::send(std::string_view command, std::optional<std::string_view> text) {
  putField(request_.command, command);
  if (text) putField(request_.text, *text);
  if (writeRecord(server_.get(), &request_, sizeof request_)) return;
  if (errno == EPIPE) {
    // The server that sent SIGUSR1 closes its FIFO right after; the signal
    // comes first. A stop signal has no server left to tell.
    actOnSignals(Stops::Later);
    serverGone();
  }
  diag("write %s: %s", SERVER_FIFO, std::strerror(errno));
  finish(1);
}

std::optional<Reply> Session::ask(std::string_view command, std::optional<std::string_view> text) {
  // The FIFO is open for reading before the request goes out, so the
  // server's open for the answer finds a reader at once. The answer is read
  // up to the end of file, so the server's write end is gone before the next
  // answer's open: no answer is ever mixed up with the one before.
  Fd own = openOwnFifoForAnswer();
  send(command, text);
  unsigned char bytes[sizeof(Reply)];
  size_t got = 0;
  for (;;) {
    // A stop signal waits until the answer is in: a "register" that the
    // server has taken must end as "sair" does, not with the user left behind.
    waitReadable(own.get(), Stops::Later);
    unsigned char extra[sizeof(Reply)];
    const bool whole = got == sizeof bytes;
    const ssize_t n =
        readSome(own.get(), whole ? extra : bytes + got, whole ? sizeof extra : sizeof bytes - got);
    if (n > 0) {
      // Bytes past one whole answer are no part of it.
      if (!whole) got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 && got == 0) {
      // A writer came and went without a byte (some other process, since
      // the server writes each answer whole): not the answer. A fresh read
      // end, opened before the old one goes, waits for the real writer.
      own = openOwnFifoForAnswer();
      continue;
    }
    if (n == 0) break;
    if (errno == EAGAIN) continue;
    diag("read %s: %s", ownFifo_.c_str(), std::strerror(errno));
    break;
  }
  if (got != sizeof bytes) return std::nullopt;
  Reply reply;
  std::memcpy(&reply, bytes, sizeof reply);
  return reply;
}

Fd Session::openOwnFifoForAnswer() {
  Fd fd(::open(ownFifo_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    diag("cannot open %s for the answer: %s", ownFifo_.c_str(),
         fd.valid() ? "not a FIFO" : std::strerror(errno));
    finish(1);
  }
  return fd;
}

// Waits until `fd` has something to read or has been closed by its writer.
// The server FIFO is polled with no events: Linux reports POLLERR on the
// writing end of a FIFO as soon as no process reads it any more.
void Session::waitReadable(int fd, Stops stops) {
  for (;;) {
    std::fflush(stdout);
    pollfd waits[] = {{signalPipeFd(), POLLIN, 0}, {server_.get(), 0, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(waits, 3, -1);
    if (n < 0 && errno != EINTR) {
      diag("poll: %s", std::strerror(errno));
      finish(1);
    }
    if (waits[0].revents & POLLIN) drainSignalPipe();
    actOnSignals(stops);
    if (n > 0 && waits[2].revents != 0) return;
    if (n > 0 && waits[1].revents != 0) serverGone();
  }
}

void Session::actOnSignals(Stops stops) {
  if (closeappRequested) {
    std::printf("[CLIENT] Vou sair a pedido do SERVIDOR!\n");
    finish(0);
  }
  const int sig = stopSignal;
  if (sig == 0 || stops == Stops::Later) return;
  stopSignal = 0;
  if (registered_) leave();
  // Not registered yet: nothing to tell the server. The FIFO goes, then the
  // signal ends the process the usual way.
  server_.reset();
  if (ownFifoMade_) (void)::unlink(ownFifo_.c_str());  // nothing more to do if it fails
  std::fflush(stdout);
  (void)setDisposition(sig, SIG_DFL);  // cannot fail for a valid signal
  (void)::raise(sig);
  ::_exit(128 + sig);
}

void Session::serverGone() {
  std::printf("[ERROR] O servidor terminou sem avisar! A sair...\n");
  finish(1);
}

void Session::leave() {
  std::printf("[CLIENT] Avisar servidor para me remover\n");
  send(CMD_LEAVING);
  std::printf("[CLIENT] A sair!\n");
  finish(0);
}

void Session::finish(int status) {
  server_.reset();
  if (ownFifoMade_ && ::unlink(ownFifo_.c_str()) != 0 && errno != ENOENT) {
    diag("cannot remove %s: %s", ownFifo_.c_str(), std::strerror(errno));
  }
  std::exit(status);
}
