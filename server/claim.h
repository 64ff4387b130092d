// The server FIFO's claim at start-up, and its removal at the end: of
// servers that start in one directory at once, only one serves it.
#pragma once

#include <sys/stat.h>

#include "common/fd.h"

/// Why a server cannot have the server FIFO.
enum class Refusal {
  Running,   ///< a live server serves it already
  InTheWay,  ///< another file stands at its name; a diagnostic has named it
  Failed,    ///< a system call failed; a diagnostic has said which
};

/// The server FIFO, open for reading and writing, non-blocking, locked and
/// of mode 0600; or why not, when `fifo` is not valid.
struct Claim {
  Fd fifo;
  struct stat own {};  ///< the FIFO's file, once it is this server's
  Refusal refused = Refusal::Failed;
};

/// Takes the server FIFO: a new one, or one that a server which died left
/// behind, which no process reads any more.
Claim claimServerFifo();

/// Removes the FIFO `own` while the server still holds it open and locked,
/// so that no new server can take it over in between; a name that now
/// stands for another file is left to its owner.
void removeServerFifo(const struct stat& own);
