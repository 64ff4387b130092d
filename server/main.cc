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
#include <string>
#include <utility>

#include "common/cli.h"
#include "common/diag.h"
#include "common/fd.h"
#include "common/file_kind.h"
#include "common/run_dir.h"
#include "common/signals.h"
#include "common/std_fds.h"
#include "protocol/protocol.h"
#include "server/answer.h"
#include "server/console.h"
#include "server/server.h"
#include "server/wordcheck.h"

namespace {

void onStop(int) {
  noteStopSignal();
  stopRequested = 1;
  wakeServer();
}

// SIGUSR1 and SIGUSR2 mean nothing to the server, which sends SIGUSR1 to its
// clients: one that reaches it (a client's pid mistaken for the server's,
// say) is said and ignored, since ending the server would end every
// client's session. The loop wakes to say it.
void onUserSignal(int sig, siginfo_t* info, void*) {
  const bool fromAProcess =
      info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL;
  noteIgnoredSignal(sig, fromAProcess ? info->si_pid : 0);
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

// A try at the claim that found the FIFO's name changed under it, by
// another server that got there first: the claim is tried again.
using Try = std::optional<Claim>;

// The file that `file` holds, opened again with `flags`: through
// /proc/self/fd, a name that no other process can change.
Fd reopen(const Fd& file, int flags) {
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  return Fd(::open(path.c_str(), flags | O_CLOEXEC));
}

// Locks `fifo`, the FIFO described by `st`, open for reading and writing,
// so that of servers that start at once only one serves it, and gives it
// mode 0600, so that no other user can write requests into it.
Claim lock(Fd fifo, const struct stat& st) {
  if (::flock(fifo.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return refused(Ending::Running);
    diag("cannot lock %s: %s", SERVER_FIFO, std::strerror(errno));
    return refused(Ending::Failed);
  }
  if (::fchmod(fifo.get(), kFifoMode) != 0) {
    diag("cannot give %s mode %04o: %s", SERVER_FIFO, kFifoMode, std::strerror(errno));
    return refused(Ending::Failed);
  }
  Claim claim;
  claim.fifo = std::move(fifo);
  claim.own = st;
  return claim;
}

// Whether the FIFO's name still stands for the file that `st` describes.
bool stillNamed(const struct stat& st) {
  struct stat now {};
  return ::lstat(SERVER_FIFO, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// What stands at the FIFO's name, opened as `found` (O_PATH, not followed)
// and looked at through that descriptor alone: a live server's FIFO; one
// that a server which died left behind, which no process reads any more,
// and which this server takes over; or a file that it leaves alone, and
// names.
Try takeOver(const Fd& found) {
  struct stat st {};
  if (::fstat(found.get(), &st) != 0) {
    diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    return refused(Ending::Failed);
  }
  if (!S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a server's FIFO; remove it to start a server here", SERVER_FIFO,
         fileKind(st.st_mode, Language::English));
    return refused(Ending::InTheWay);
  }
  // A FIFO that some process reads belongs to a running server.
  const Fd probe = reopen(found, O_WRONLY | O_NONBLOCK);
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
  Fd fifo = reopen(found, O_RDWR | O_NONBLOCK);
  if (!fifo.valid()) {
    diag("cannot open %s: %s", SERVER_FIFO, std::strerror(errno));
    return refused(Ending::Failed);
  }
  Claim claim = lock(std::move(fifo), st);
  if (!claim.fifo.valid()) return claim;
  // A server that took it over first may have served it and removed it
  // since it was opened here.
  if (!stillNamed(st)) return std::nullopt;
  diag("took over %s, left behind by a server that has ended", SERVER_FIFO);
  return claim;
}

// Opens and locks the FIFO that this server has just made at `aside`,
// looked at through the descriptor: another user who can write the
// directory may have put a file of theirs there in between.
Claim lockAside(const char* aside) {
  Fd fifo(::open(aside, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fifo.valid() || ::fstat(fifo.get(), &st) != 0) {
    diag("cannot open %s: %s", aside, std::strerror(errno));
    return refused(Ending::Failed);
  }
  if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) {
    diag("cannot create %s: %s was replaced by another file", SERVER_FIFO, aside);
    return refused(Ending::Failed);
  }
  return lock(std::move(fifo), st);
}

// Makes a new server FIFO. It is made under a name of this process's own,
// opened and locked there, and only then linked to its name, which link
// does only where no file has it: a FIFO at that name always has its
// server, so that a server starting at the same time never takes it for
// one left behind. Nothing when another server linked its own first.
Try create() {
  char aside[64];
  std::snprintf(aside, sizeof aside, ".%s.%d", SERVER_FIFO, static_cast<int>(::getpid()));
  // One left there by an earlier process with this pid, killed while it
  // started, is removed first.
  if (::mkfifo(aside, kFifoMode) != 0 &&
      (errno != EEXIST || ::unlink(aside) != 0 || ::mkfifo(aside, kFifoMode) != 0)) {
    diag("cannot create %s as %s: %s", SERVER_FIFO, aside, std::strerror(errno));
    return refused(Ending::Failed);
  }
  Try made = lockAside(aside);
  if (made->fifo.valid() && ::link(aside, SERVER_FIFO) != 0) {
    if (errno == EEXIST) {
      made.reset();
    } else {
      diag("cannot create %s: %s", SERVER_FIFO, std::strerror(errno));
      made = refused(Ending::Failed);
    }
  }
  (void)::unlink(aside);  // nothing more can be done if this fails
  return made;
}

// How often the claim is tried, each time after another server changed
// the FIFO's name under it.
constexpr int kClaimTries = 8;

// Takes the server FIFO: a new one, or one that a server which died left
// behind. A running server, or any other file of that name, refuses it.
Claim claimServerFifo() {
  for (int attempt = 0; attempt < kClaimTries; ++attempt) {
    const Fd found(::open(SERVER_FIFO, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!found.valid() && errno != ENOENT) {
      diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
      return refused(Ending::Failed);
    }
    Try claim = found.valid() ? takeOver(found) : create();
    if (claim) return std::move(*claim);
  }
  diag("%s kept changing while this server tried to claim it; not started", SERVER_FIFO);
  return refused(Ending::Failed);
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
  // would lose the console output buffered for it. So does a user signal.
  constexpr bool kRestart = true;
  return setDisposition(SIGPIPE, SIG_IGN) && setDisposition(SIGINT, onStop, kRestart) &&
         setDisposition(SIGTERM, onStop, kRestart) && setDisposition(SIGHUP, onStop, kRestart) &&
         setDisposition(SIGUSR1, onUserSignal, kRestart) &&
         setDisposition(SIGUSR2, onUserSignal, kRestart) && installAnswerTimer() &&
         installWordCheck();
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

  (void)warnIfDirectoryShared();  // a warning only: the server starts all the same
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
