// The client: registers a user name with the server running in the current
// directory, then turns the user's command lines into requests.
#include <chrono>

#include "client/client.h"
#include "common/cli.h"
#include "common/diag.h"
#include "common/std_fds.h"

namespace {

using namespace std::chrono_literals;

constexpr ClientLimits kLimits = {
    // A "register" that the server takes after Ctrl-C should end as "sair"
    // does, not with the user left behind; a server that never answers must
    // not hold the client.
    .answerGrace = 2s,
    .nameLookEvery = 1s,
};

constexpr Usage kUsage = {
    "client",
    "",
    0,
    "The QZ client: registers a user name with the QZ server that runs in the\n"
    "current directory (./server, started first) and sends it the commands typed\n"
    "at its prompt: ping, list, send WORD, verifica WORD (checked by the server's\n"
    "./verificador), sair, shutdown.\n"
    "At a terminal the line is edited in place, with a history of the lines\n"
    "typed (kept in ~/.qz_history, or in the file that QZ_HISTFILE names; an\n"
    "empty QZ_HISTFILE keeps none) and Tab completing the command words.\n"
    "  --no-edit  read plain lines instead, as from a pipe (so does TERM=dumb, or\n"
    "             a TERM that the terminal database does not know)\n",
    "--no-edit",
};

}  // namespace

int main(int argc, char** argv) {
  setDiagProgram("client");
  if (!openStandardDescriptors()) return 1;
  bool noEdit = false;
  if (const auto status = handleArguments(argc, argv, kUsage, &noEdit)) return *status;
  return runClient({.edit = !noEdit, .limits = kLimits});
}
