// The server: keeps the registry of users and serves their requests through
// the server FIFO in the current directory, one at a time.
#include <chrono>

#include "common/cli.h"
#include "common/diag.h"
#include "common/std_fds.h"
#include "server/fd_limit.h"
#include "server/limits.h"
#include "server/run.h"

namespace {

using namespace std::chrono_literals;

constexpr Limits kLimits = {.answer = 3s, .check = 10s, .checkerGrace = 500ms};

constexpr Usage kUsage = {
    "server",
    "",
    0,
    "The QZ server: keeps the registry of users and serves the clients that run\n"
    "in the current directory, through the FIFO QZservidor that it makes there.\n"
    "Start it first, then ./client in other terminals of the same directory; for\n"
    "\"verifica\" it runs ./verificador words.txt from there. Ctrl-C shuts it down.\n",
};

}  // namespace

int main(int argc, char** argv) {
  setDiagProgram("server");
  raiseDescriptorLimit();
  if (!openStandardDescriptors()) return 1;
  if (const auto status = handleArguments(argc, argv, kUsage)) return *status;
  return runServer(kLimits);
}
