#include "server/run.h"

#include <errno.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/diag.h"
#include "common/run_dir.h"
#include "protocol/protocol.h"
#include "server/claim.h"
#include "server/console.h"
#include "server/events.h"
#include "server/server.h"

namespace {

// The server lives until the process ends: its registry's memory goes back
// with the process at once, not user by user (bench/ended-time).
Server* server = nullptr;

// Nothing that can fail is left once the server has said that it started.
bool serve(Server& served) {
  if (!served.openWaits()) {
    diag("cannot open %s again to wait on it: %s", SERVER_FIFO, std::strerror(errno));
    return false;
  }
  // The console may give standard output and standard error one each.
  if (const auto needed = served.descriptorsShort(2)) {
    struct rlimit limit = {};
    (void)::getrlimit(RLIMIT_NOFILE, &limit);  // as descriptorsShort found it
    diag(
        "a limit of %llu open files is too low to serve clients: %llu are needed; raise it "
        "(ulimit -n)",
        static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(*needed));
    return false;
  }
  openConsole();
  std::printf("[SERVER] Servidor Iniciado!\n");
  return served.run() == LoopEnd::ShutDown;
}

}  // namespace

int runServer(const Limits& limits) {
  if (!openSignalSource()) {
    diag("cannot set up signal handling: %s", std::strerror(errno));
    return 1;
  }
  static char outputBuffer[1 << 16];
  (void)std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);  // a valid mode and size
  (void)warnIfDirectoryShared();  // a warning only: the server starts all the same
  Claim claim = claimServerFifo();
  if (!claim.fifo.valid()) {
    if (claim.refused == Refusal::Running) std::printf("[SERVIDOR] Ja existe um servidor!\n");
    return 1;
  }
  server = new Server(std::move(claim.fifo), limits);
  const bool shutDown = serve(*server);
  // The FIFO goes first, so that no client reaches a server that is going;
  // then its clients are told.
  removeServerFifo(claim.own);
  server->signalClients();
  if (shutDown) std::printf("[SERVER] SERVIDOR DESLIGADO\n");
  awaitConsole();
  return shutDown ? 0 : 1;
}
