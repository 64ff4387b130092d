// The server FIFO, claimed at start-up and removed at the end, so that of
// servers that start in one directory at once only one serves it.
#pragma once

#include <sys/stat.h>

#include "common/fd.h"

enum class Refusal {
  Running,   ///< a live server serves it already
  InTheWay,  ///< another file has its name; a diagnostic has named it
  Failed,    ///< a diagnostic has said why
};

/// The server FIFO, open for reading and writing, non-blocking, locked and
/// of mode 0600; or why not, when `fifo` is not valid.
struct Claim {
  Fd fifo;
  struct stat own = {};
  Refusal refused = Refusal::Failed;
};

/// A new server FIFO, or one that a server which died left behind.
Claim claimServerFifo();

/// Removes the FIFO `own` while the server still holds it open and locked,
/// so that no new server takes it over in between; another file at its name
/// is left to its owner.
void removeServerFifo(const struct stat& own);
