// Clients that ended without a word: freeing their names and removing the
// FIFOs that they left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "server/process.h"
#include "server/registry.h"

/// Removes the FIFO `fifo` of a client that has ended, when the file at that
/// name is still the very FIFO that `registry` recorded for it (device and
/// inode) and owned by `uid`; any other file, or none, or a FIFO with no
/// record, is left alone. Says on standard error when a removal that was due
/// failed.
void removeEndedFifo(const Registry& registry, std::string_view fifo, uid_t uid);

/// What freeing the names of clients that have ended came to.
struct Freed {
  size_t names = 0;  ///< every name freed
  /// The names of those that ended without a word: a client that ends by
  /// its own code removes its FIFO (after its "leaving", which may still
  /// wait in the server FIFO), and one that was killed leaves a file at
  /// its FIFO's name.
  size_t unannounced = 0;
};

/// Frees the names registered with `fifo`, whose process has ended, and
/// removes that FIFO as removeEndedFifo does.
Freed freeEndedFifo(Registry& registry, std::string_view fifo, uid_t uid);

/// Frees every name of the processes in `registry` that have ended, looking
/// at each process once, and removes their FIFOs as freeEndedFifo does. A
/// process that cannot be looked at keeps its names.
Freed freeEndedClients(Registry& registry, uid_t uid);
