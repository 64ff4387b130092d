/*
 * Looks the file type up in a table where the first match wins, so the row of type 0, which takes
 * whatever is left, must stay last.
 */
#include "common/file_kind.h"

#include <sys/stat.h>

const char* fileKind(mode_t mode, Language language) {
  static constexpr struct {
    mode_t type;
    const char* english;
    const char* portuguese;
  } kKinds[] = {
      {S_IFIFO, "a FIFO", "um FIFO"},
      {S_IFREG, "a regular file", "um ficheiro normal"},
      {S_IFDIR, "a directory", "um diretorio"},
      {S_IFLNK, "a symbolic link", "uma ligacao simbolica"},
      {S_IFSOCK, "a socket", "um socket"},
      {0, "a device", "um dispositivo"},
  };
  for (const auto& kind : kKinds) {
    // The type is a number, not a set of flags: a socket's 0140000 contains a regular file's
    // 0100000, so the masked value is compared whole.
    if ((mode & S_IFMT) == kind.type || kind.type == 0) {
      return language == Language::English ? kind.english : kind.portuguese;
    }
  }
  return nullptr;  // not reached: the last row matches every mode
}
