// The server: keeps the registry of users and serves their requests through
// the server FIFO in the current directory, one at a time.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "common/cli.h"
#include "common/diag.h"
#include "common/fd.h"
#include "common/file_kind.h"
#include "common/signals.h"
#include "common/std_fds.h"
#include "protocol/protocol.h"
#include "server/answer.h"
#include "server/console.h"
#include "server/server.h"

namespace {

void onStop(int) {
  stopRequested = 1;
  wakeServer();
}

// Each way the server's life can end.
enum class Ending {
  ShutDown,  // a "shutdown" or a stop signal, after the orderly shut-down
  Running,   // a live server serves the FIFO already
  InTheWay,  // another file stands at the FIFO's name; a diagnostic has named it
  Failed,    // a system call failed; a diagnostic has said which
};

// What claimServerFifo() came to: the server FIFO, open for reading and
// writing and locked, or why this server cannot have it.
struct Claim {
  Fd fifo;                          // valid when the FIFO is this server's
  struct stat own {};               // the FIFO's file, once it is
  Ending refused = Ending::Failed;  // why not, when `fifo` is not valid
};

// A claim refused for `why`.
Claim refused(Ending why) {
  Claim claim;
  claim.refused = why;
  return claim;
}

// Opens the server FIFO for reading and writing and locks it, so that of two
// servers that start at once only one serves it. `created` says whether this
// process made the file, and so must remove it when it cannot serve it.
Claim openAndLock(bool created) {
  Claim claim;
  claim.fifo.reset(::open(SERVER_FIFO, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!claim.fifo.valid() || ::fstat(claim.fifo.get(), &claim.own) != 0 ||
      !S_ISFIFO(claim.own.st_mode)) {
    diag("cannot open %s: %s", SERVER_FIFO,
         claim.fifo.valid() ? "not a FIFO" : std::strerror(errno));
  } else if (::flock(claim.fifo.get(), LOCK_EX | LOCK_NB) == 0) {
    return claim;
  } else if (errno == EWOULDBLOCK) {
    claim.refused = Ending::Running;
  } else {
    diag("cannot lock %s: %s", SERVER_FIFO, std::strerror(errno));
  }
  claim.fifo.reset();
  if (created) (void)::unlink(SERVER_FIFO);  // nothing more can be done if this fails
  return claim;
}

// What stands at the FIFO's name, as `st` (from lstat) describes it: a live
// server's FIFO; one that a server which died left behind, which no process
// reads any more, and which this server takes over; or a file that it
// leaves alone, and names.
Claim takeOver(const struct stat& st) {
  if (!S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a server's FIFO; remove it to start a server here", SERVER_FIFO,
         fileKind(st.st_mode, Language::English));
    return refused(Ending::InTheWay);
  }
  // A FIFO that some process reads belongs to a running server.
  const Fd probe(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  const int error = errno;
  if (probe.valid()) return refused(Ending::Running);
  if (st.st_uid != ::geteuid()) {
    diag("%s is a FIFO of uid %u, not of this server's uid %u; remove it to start a server here",
         SERVER_FIFO, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    return refused(Ending::InTheWay);
  }
  if (error != ENXIO) {
    diag("cannot open %s to see whether a server reads it: %s", SERVER_FIFO, std::strerror(error));
    return refused(Ending::Failed);
  }
  Claim claim = openAndLock(false);
  if (!claim.fifo.valid()) return claim;
  if (::fchmod(claim.fifo.get(), kFifoMode) != 0) {
    diag("chmod %s: %s", SERVER_FIFO, std::strerror(errno));
  }
  diag("took over %s, left behind by a server that has ended", SERVER_FIFO);
  return claim;
}

// Takes the server FIFO: a new one, or one that a server which died left
// behind. A running server, or any other file of that name, refuses it.
Claim claimServerFifo() {
  // Two tries: another server may create the FIFO between the look and the mkfifo.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st {};
    if (::lstat(SERVER_FIFO, &st) == 0) return takeOver(st);
    if (errno != ENOENT) {
      diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
      return refused(Ending::Failed);
    }
    if (::mkfifo(SERVER_FIFO, kFifoMode) == 0) return openAndLock(true);
    if (errno != EEXIST) {
      diag("cannot create %s: %s", SERVER_FIFO, std::strerror(errno));
      return refused(Ending::Failed);
    }
  }
  return refused(Ending::Running);
}

// Sets up what the request loop needs besides the FIFO, so that nothing that
// can fail is left once the server has said that it started; then serves.
Ending serve(Server& server) {
  if (!server.openWaits()) {
    diag("cannot open %s again to wait on it: %s", SERVER_FIFO, std::strerror(errno));
    return Ending::Failed;
  }
  // The console may give standard output and standard error each a
  // descriptor of its own.
  if (const auto needed = server.descriptorsShort(2)) {
    struct rlimit limit {};
    (void)::getrlimit(RLIMIT_NOFILE, &limit);  // as descriptorsShort found it
    diag(
        "a limit of %llu open files is too low to serve clients: %llu are needed; raise it "
        "(ulimit -n)",
        static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(*needed));
    return Ending::Failed;
  }
  openConsole();
  std::printf("[SERVER] Servidor Iniciado!\n");
  switch (server.run()) {
    case LoopEnd::ShutDown:
      return Ending::ShutDown;
    case LoopEnd::ReadFailed:
      break;
  }
  return Ending::Failed;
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
  raiseDescriptorLimit();
  if (!openStandardDescriptors()) return 1;
  if (const auto status = handleArguments(argc, argv, kUsage)) return *status;
  // Output is written in batches and flushed whenever the server is about to
  // wait, so each event shows promptly on a terminal, a pipe or a file.
  static char outputBuffer[1 << 16];
  (void)std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);  // a valid mode and size
  if (!installSignals()) {
    diag("cannot set up signal handling: %s", std::strerror(errno));
    return 1;
  }

  Claim claim = claimServerFifo();
  Ending ending = claim.refused;
  std::optional<Server> server;  // holds the FIFO open and locked until the end
  if (claim.fifo.valid()) {
    server.emplace(std::move(claim.fifo));
    ending = serve(*server);
  }

  // Each way out. A FIFO that this server has held is removed while it
  // still holds it, and first, so that no client reaches a server that is
  // going; then its clients are told.
  switch (ending) {
    case Ending::ShutDown:
      removeServerFifo(claim.own);
      server->signalClients();
      std::printf("[SERVER] SERVIDOR DESLIGADO\n");
      // The registry's memory goes back to the system with the process, at
      // once, not user by user as its destructor would free it.
      std::exit(0);
    case Ending::Failed:
      if (server) {
        removeServerFifo(claim.own);
        server->signalClients();
      }
      return 1;
    case Ending::Running:
      std::printf("[SERVIDOR] Ja existe um servidor!\n");
      return 1;
    case Ending::InTheWay:
      return 1;
  }
  return 1;
}
