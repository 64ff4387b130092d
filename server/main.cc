// The server: keeps the registry of users and serves their requests through
// the server FIFO in the current directory, one at a time.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/cli.h"
#include "common/diag.h"
#include "common/fd.h"
#include "common/file_kind.h"
#include "common/signals.h"
#include "common/std_fds.h"
#include "protocol/protocol.h"
#include "server/answer.h"
#include "server/server.h"

namespace {

void onStop(int) {
  stopRequested = 1;
  wakeServer();
}

// The refusal to start while another server has the FIFO; status 1.
[[noreturn]] void refuse() {
  std::printf("[SERVIDOR] Ja existe um servidor!\n");
  std::exit(1);
}

// Opens the server FIFO for reading and writing and locks it, so that of two
// servers that start at once only one serves it. `created` says whether this
// process made the file, and so must remove it when it cannot serve it.
Fd openAndLock(bool created) {
  Fd fifo(::open(SERVER_FIFO, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fifo.valid() || ::fstat(fifo.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    diag("cannot open %s: %s", SERVER_FIFO, fifo.valid() ? "not a FIFO" : std::strerror(errno));
    if (created) (void)::unlink(SERVER_FIFO);  // nothing more can be done if this fails
    std::exit(1);
  }
  if (::flock(fifo.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) refuse();
    diag("cannot lock %s: %s", SERVER_FIFO, std::strerror(errno));
    if (created) (void)::unlink(SERVER_FIFO);
    std::exit(1);
  }
  return fifo;
}

// Takes the server FIFO: a new one, or one that a server which died left
// behind, which no process reads any more. A running server, or a file of
// that name that is not our FIFO, makes this server refuse to start.
Fd claimServerFifo() {
  // Two tries: another server may create the FIFO between the look and the mkfifo.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(SERVER_FIFO, &st) == 0) {
      if (!S_ISFIFO(st.st_mode)) {
        diag("%s is %s, not a FIFO", SERVER_FIFO, fileKind(st.st_mode, Language::English));
        refuse();
      }
      if (st.st_uid != ::geteuid()) {
        diag("%s belongs to another user", SERVER_FIFO);
        refuse();
      }
      // A FIFO that some process reads belongs to a running server.
      const Fd probe(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (probe.valid()) refuse();
      if (errno != ENXIO) {
        diag("cannot open %s: %s", SERVER_FIFO, std::strerror(errno));
        refuse();
      }
      Fd fifo = openAndLock(false);
      if (::fchmod(fifo.get(), kFifoMode) != 0) {
        diag("chmod %s: %s", SERVER_FIFO, std::strerror(errno));
      }
      diag("took over %s, left behind by a server that has ended", SERVER_FIFO);
      return fifo;
    }
    if (errno != ENOENT) {
      diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
      std::exit(1);
    }
    if (::mkfifo(SERVER_FIFO, kFifoMode) == 0) return openAndLock(true);
    if (errno != EEXIST) {
      diag("cannot create %s: %s", SERVER_FIFO, std::strerror(errno));
      std::exit(1);
    }
  }
  refuse();
}

// Removed while the server still holds it open and locked, so that no new
// server can take it over in between and lose it to this unlink. A name that
// now stands for another file (ours was removed by hand and a later server
// made a new one) is left to that file's owner.
void removeServerFifo(const struct stat& own) {
  struct stat now {};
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

constexpr Usage kUsage = {
    "server",
    "",
    0,
    "The QZ server: keeps the registry of users and serves the clients that run\n"
    "in the current directory, through the FIFO QZservidor that it makes there.\n"
    "Start it first, then ./client in other terminals of the same directory; for\n"
    "\"verifica\" it runs ./verificador words.txt from there. Ctrl-C shuts it down.\n",
};

bool installSignals() {
  // An answer whose reader has gone fails with EPIPE instead of ending us.
  // A stop signal wakes the loop through the server FIFO, so it need not cut
  // short the call it lands in: a write to a full terminal that it made fail
  // would lose the console output buffered for it.
  constexpr bool kRestart = true;
  return setDisposition(SIGPIPE, SIG_IGN) && setDisposition(SIGINT, onStop, kRestart) &&
         setDisposition(SIGTERM, onStop, kRestart) && setDisposition(SIGHUP, onStop, kRestart) &&
         installAnswerTimer();
}

}  // namespace

int main(int argc, char** argv) {
  setDiagProgram("server");
  if (!openStandardDescriptors()) return 1;
  if (const auto status = handleArguments(argc, argv, kUsage)) return *status;
  // Output is written in batches and flushed whenever the server is about to
  // wait, so each event shows promptly on a terminal, a pipe or a file.
  static char outputBuffer[1 << 16];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  if (!installSignals()) {
    diag("cannot set up signal handling: %s", std::strerror(errno));
    return 1;
  }

  Fd fifo = claimServerFifo();
  struct stat own {};
  if (::fstat(fifo.get(), &own) != 0) {
    diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    return 1;
  }
  Server server(std::move(fifo));
  std::printf("[SERVER] Servidor Iniciado!\n");
  server.run();
  std::printf("[SERVER] SERVIDOR DESLIGADO\n");
  removeServerFifo(own);
  return 0;
}
