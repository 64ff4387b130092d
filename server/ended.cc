#include "server/ended.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/diag.h"
#include "common/visible.h"
#include "server/process.h"

namespace {

// Removes `fifo` when it is still `recorded`, of `uid`, never through a link.
// Returns whether any file had that name.
bool removeIfRecorded(std::string_view fifo, const std::optional<FifoFile>& recorded, uid_t uid) {
  const std::string path(fifo);
  struct stat st = {};
  if (::lstat(path.c_str(), &st) != 0) return false;  // removed already, as a client does
  if (!recorded || !S_ISFIFO(st.st_mode) || st.st_dev != recorded->device ||
      st.st_ino != recorded->inode || st.st_uid != uid || recorded->owner != uid) {
    return true;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    diag("cannot remove %s, left by a client that has ended: %s", visible(fifo).c_str(),
         std::strerror(errno));
  }
  return true;
}

}  // namespace

void removeEndedFifo(const Registry& registry, std::string_view fifo, uid_t uid) {
  if (const std::optional<FifoFile> file = registry.fileOf(fifo)) removeIfRecorded(fifo, file, uid);
}

Freed freeEndedFifo(Registry& registry, std::string_view fifo, uid_t uid) {
  // Its record goes with its names: it is asked for first.
  const std::optional<FifoFile> file = registry.fileOf(fifo);
  Freed freed;
  freed.names = registry.removeFifo(fifo);
  if (removeIfRecorded(fifo, file, uid)) freed.unannounced = freed.names;
  return freed;
}

Freed freeEndedClients(Registry& registry, uid_t uid) {
  std::vector<std::string> ended;
  registry.forEachProcess([&](const Registry::Registered& registered) {
    uint32_t uidNow = 0;
    Fd opened;
    switch (lookAgain(registered.process, registered.pidfd, &uidNow, &opened)) {
      case Look::Ended:
      case Look::Replaced:
      case Look::Thread:
        ended.emplace_back(registered.fifo);
        break;
      case Look::Process:
      case Look::Failed:  // not known to have ended: its names stay
        break;
    }
  });
  Freed freed;
  for (const std::string& fifo : ended) {
    const Freed one = freeEndedFifo(registry, fifo, uid);
    freed.names += one.names;
    freed.unannounced += one.unannounced;
  }
  return freed;
}
