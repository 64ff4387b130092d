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

namespace {

// Removes `fifo` when the file at that name is still `recorded`, of `uid`.
void removeIfRecorded(std::string_view fifo, const FifoFile& recorded, uid_t uid) {
  // The name comes from the registry, which keeps it with its NUL-free bytes;
  // it names a file in the current directory, never one through a link.
  const std::string path(fifo);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // removed already, as a client does
  if (!S_ISFIFO(st.st_mode) || st.st_dev != recorded.device || st.st_ino != recorded.inode ||
      st.st_uid != uid || recorded.owner != uid) {
    return;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    diag("cannot remove %s, left by a client that has ended: %s", visible(fifo).c_str(),
         std::strerror(errno));
  }
}

}  // namespace

void removeEndedFifo(const Registry& registry, std::string_view fifo, uid_t uid) {
  if (const std::optional<FifoFile> file = registry.fileOf(fifo)) removeIfRecorded(fifo, *file, uid);
}

size_t freeEndedFifo(Registry& registry, std::string_view fifo, uid_t uid) {
  // Its record goes with its names: it is asked for first.
  const std::optional<FifoFile> file = registry.fileOf(fifo);
  const size_t freed = registry.removeFifo(fifo);
  if (file) removeIfRecorded(fifo, *file, uid);
  return freed;
}

size_t freeEndedClients(Registry& registry, const Kernel& kernel, uid_t uid) {
  std::vector<std::string> ended;
  registry.forEachFifo([&](const Registry::Registered& registered) {
    uint32_t uidNow = 0;
    Fd opened;
    switch (lookAgain(registered.process, registered.pidfd, &uidNow, &opened, kernel)) {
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
  size_t freed = 0;
  for (const std::string& fifo : ended) freed += freeEndedFifo(registry, fifo, uid);
  return freed;
}
