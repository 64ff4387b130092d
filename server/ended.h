// Clients that ended without a word: freeing their names and removing the
// FIFOs that they left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "server/registry.h"

/// Removes the FIFO `fifo` of a client that has ended, only while it is the
/// very FIFO that `registry` recorded for it and owned by `uid`; says on
/// standard error when such a removal failed.
void removeEndedFifo(const Registry& registry, std::string_view fifo, uid_t uid);

/// What freeing the names of clients that have ended came to.
struct Freed {
  size_t names = 0;
  /// Those of clients that left a file at their FIFO's name, as a killed one
  /// does; one that ends by its own code removes it, its "leaving" maybe
  /// still on the way.
  size_t unannounced = 0;
};

/// Frees the names of `fifo`, whose process has ended, and removes that FIFO
/// as removeEndedFifo does.
Freed freeEndedFifo(Registry& registry, std::string_view fifo, uid_t uid);

/// freeEndedFifo for every process in `registry` that lookAgain finds ended.
Freed freeEndedClients(Registry& registry, uid_t uid);
