/*
 * Judges the current directory by its mode bits and owner; a failed stat is reported too, but
 * returns false like a directory that passes.
 */
#include "common/run_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/diag.h"

bool warnIfDirectoryShared() {
  struct stat st = {};
  if (::stat(".", &st) != 0) {
    diag("cannot look at the current directory: %s", std::strerror(errno));
    return false;
  }
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // An owner can grant write permission at will, so another user's directory counts even with mode
  // 0755.
  const bool othersOwn = st.st_uid != ::geteuid() && st.st_uid != 0;
  if (!othersWrite && !othersOwn) return false;
  diag(
      "this directory can be written by other users; they can take client FIFO names or plant "
      "files here; a directory of your own is safer");
  return true;
}
