// The word file's index on disk, "<word file>.idx", built by the first check
// that finds it missing, out of date or not to be trusted.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "common/fd.h"
#include "verificador/word_index.h"

/// An index is current while the word file has the WordFileId in its header.
/// A file system's clock ticks coarsely, so two changes within one tick can
/// leave that the same: an index is saved only when any later change will show,
/// as that file system's own stamps tell, never this machine's clock.
enum class Telling {
  /// Its mtime is not its ctime, so a later write, which sets both alike, will
  /// show; or the new index, written after the word file was read, was stamped
  /// later than its ctime, and each later change is stamped later still.
  kYes,
  kSameTick,         ///< changed within the tick that stamped the new index
  kChangedLater,     ///< changed at a time that its file system's clock has not reached
  kOtherFileSystem,  ///< its times are those of a file system other than its index's
};
/// How a word file of fstat `word` tells a later change, by `written`, the
/// fstat of the index file written after it was read.
Telling tellingOf(const struct stat& word, const struct stat& written);

/// The index of one word file: its index file, held open, or built in memory.
class LoadedIndex {
 public:
  LoadedIndex() = default;
  LoadedIndex(const LoadedIndex&) = delete;
  LoadedIndex& operator=(const LoadedIndex&) = delete;

  /// Loads the index of the word file at `path`: its index file when that is a
  /// regular file of our effective user that no one else may write (made
  /// private if others may read it) and built from the word file as it is.
  /// Otherwise builds it and, when tellingOf() allows, saves it readable by us
  /// alone, put in place in one step so that no half index ever has a name
  /// (O_TMPFILE, or "<index file>.<pid>", removed once its checker ends), and
  /// quietly not where it cannot (a full disk). False with a one-line `*error`
  /// when the word file cannot be read or is too large (1 GiB, 2^24 lines);
  /// std::bad_alloc when memory runs out. The index file is read with pread,
  /// not mapped: a few small reads, however the kernel holds its pages, and a
  /// file cut short gives wrong answers, never SIGBUS.
  bool load(const std::string& path, std::string* error);

  const WordIndex& index() const { return *index_; }

  /// Why the index was not saved, where the reason outlasts this check (an index
  /// of another user, a change dated in the future); empty otherwise.
  const std::string& notSaved() const { return notSaved_; }

 private:
  // Uses the index file when it is ours and built from `source`; otherwise
  // sets `*distrust` to why it is not ours, if it is not.
  bool openIndex(const std::string& indexPath, const WordFileId& source, std::string* distrust);
  // Saves held_, built from `text`, read from `words` of fstat `read`.
  void save(const std::string& path, const std::string& indexPath, const Fd& words,
            const struct stat& read, std::string_view text, const std::string& distrust);

  Fd file_;           // the index file, where the index is read from one
  std::string held_;  // the index bytes, where they were built here
  std::optional<WordIndex> index_;
  std::string notSaved_;
};
