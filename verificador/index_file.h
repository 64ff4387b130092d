// The word file's index on disk: "<word file>.idx", beside the word file,
// built by the first check that finds it missing or out of date.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

#include "common/fd.h"
#include "verificador/word_index.h"

/// Whether an index saved for a word file that stat describes as `st`, at
/// the time `now`, would be told from any later version of the file by its
/// times. Every change of a file sets its change time to the clock's time,
/// and a write sets its modification time too.
enum class Telling {
  kYes,           ///< changed a while ago, or its times were set after it was written
  kJustChanged,   ///< a change within the same tick of the clock could keep every time
  kChangedLater,  ///< changed at a time that the clock has not reached
};
Telling tellingOf(const struct stat& st, time_t now);

/// The index of one word file, held for as long as this object lives:
/// mapped from its index file, or built in memory.
class LoadedIndex {
 public:
  LoadedIndex() = default;
  ~LoadedIndex();
  LoadedIndex(const LoadedIndex&) = delete;
  LoadedIndex& operator=(const LoadedIndex&) = delete;

  /// Loads the index of the word file at `path`. The index file is used when
  /// it was built from the word file as it is now; otherwise the index is
  /// built from the word file and, when the file is a regular one whose
  /// times would tell any later change, saved as the index file. Saving is
  /// written to a file of its own and renamed into place, and is left out
  /// quietly where it cannot be done (a directory we may not write to, a full
  /// disk): the answer is the same, only slower. Returns false with `*error`
  /// set to a one-line reason when the word file cannot be read, or is
  /// too large (1 GiB, or 2^24 lines).
  ///
  /// The index file is mapped while this object holds a read lease on it,
  /// so that no other process can open it for writing or truncate it under
  /// the mapping: such a process waits until this object is gone, or the
  /// kernel's lease-break time (45 s by default) has passed, and with
  /// O_NONBLOCK fails at once. Where no lease can be had (a file of another
  /// user, a file system without leases, a file open for writing), it is
  /// read into memory instead.
  bool load(const std::string& path, std::string* error);

  const WordIndex& index() const { return *index_; }

  /// Why the index was not saved, where the reason lasts beyond this check
  /// (a word file changed at a time still to come); empty otherwise.
  const std::string& notSaved() const { return notSaved_; }

 private:
  // Uses the index file at `indexPath` when it was built from `source`.
  bool openIndex(const std::string& indexPath, const WordFileId& source);
  // Maps `bytes` bytes of `fd` as the index.
  bool map(int fd, size_t bytes);
  // Lets go of the mapping and the lease, if there are any.
  void unmap();

  Fd leased_;  // the index file, held open for its lease while it is mapped
  void* mapped_ = nullptr;
  size_t mappedBytes_ = 0;
  std::string built_;
  std::optional<WordIndex> index_;
  std::string notSaved_;
};
