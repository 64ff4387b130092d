// The word file's index on disk: "<word file>.idx", beside the word file,
// built by the first check that finds it missing, out of date or not to be
// trusted.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/fd.h"
#include "verificador/word_index.h"

/// When an index is current: its header names the word file by device,
/// inode, size, and modification and change times to the nanosecond, and it
/// is used while the word file has just these. Every change of a file stamps
/// its change time from its file system's clock, which ticks coarsely (every
/// few milliseconds; every second or two on some file systems), so that two
/// changes within one tick can leave all five the same. An index is
/// therefore saved only when any later change of the word file will show in
/// them, as the stamps of one file system tell, never this machine's clock:
enum class Telling {
  /// The word file's modification time differs from its change time, so its
  /// times were set after its last write, and a write sets both to its own
  /// time; or its file system stamped the new index file, written after the
  /// word file was read, later than the word file's change time, and each
  /// later change is stamped later still.
  kYes,
  kSameTick,         ///< changed within the tick that stamped the new index
  kChangedLater,     ///< changed at a time that its file system's clock has not reached
  kOtherFileSystem,  ///< its times are those of a file system other than its index's
};
/// How a word file that fstat describes as `word` tells a later change, by
/// `written`, the fstat of the index file written after the word file was read.
Telling tellingOf(const struct stat& word, const struct stat& written);

/// The index of one word file, held for as long as this object lives: its
/// index file, held open and read a few bytes at a time, or built in memory.
class LoadedIndex {
 public:
  LoadedIndex() = default;
  LoadedIndex(const LoadedIndex&) = delete;
  LoadedIndex& operator=(const LoadedIndex&) = delete;

  /// Loads the index of the word file at `path`. The index file is used only
  /// when it is a regular file of this process's effective user that no one
  /// else may write, and it was built from the word file as it is now; an
  /// index file of ours that others may read is made private first.
  /// Otherwise the index is built from the word file and, when tellingOf()
  /// allows, saved as the index file, readable by its owner alone: written
  /// unnamed (O_TMPFILE) and then put in place in one step, so that no process
  /// ends leaving part of an index under any name. Temporaries named
  /// "<index file>.<pid>", which a file system without O_TMPFILE needs,
  /// are removed when their checker has ended. Saving is left out quietly
  /// where it cannot be done (a directory we may not write to, a full disk):
  /// the answer is the same, only slower. Returns false with `*error` set to
  /// a one-line reason when the word file cannot be read, or is too large
  /// (1 GiB, or 2^24 lines). Throws std::bad_alloc when memory runs out.
  ///
  /// The index file is read with pread, not mapped: a lookup reads a few
  /// small pieces of it, which costs the same however the kernel holds its
  /// pages, and a file cut short under it gives wrong answers, never SIGBUS.
  /// A new index put in its place leaves the open one as it was.
  bool load(const std::string& path, std::string* error);

  const WordIndex& index() const { return *index_; }

  /// Why the index was not saved, where the reason lasts beyond this check
  /// (an index of another user that cannot be replaced, a word file changed
  /// at a time still to come); empty otherwise.
  const std::string& notSaved() const { return notSaved_; }

 private:
  // Uses the index file at `indexPath` when it is ours and was built from
  // `source`; otherwise sets `*distrust` to why it is not ours, if it is not.
  bool openIndex(const std::string& indexPath, const WordFileId& source, std::string* distrust);
  // Saves held_, made from `text`, the content of `words`, which fstat
  // described as `read` when it was read, as the index file `indexPath`.
  // `distrust` says why the index file there is not ours, if it is not.
  void save(const std::string& path, const std::string& indexPath, const Fd& words,
            const struct stat& read, std::string_view text, const std::string& distrust);

  Fd file_;           // the index file, where the index is read from one
  std::string held_;  // the index bytes, where they were built here
  std::optional<WordIndex> index_;
  std::string notSaved_;
};
