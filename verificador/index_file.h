// The word file's index on disk: "<word file>.idx", beside the word file,
// built by the first check that finds it missing or out of date.
#pragma once

#include <optional>
#include <string>

#include "verificador/word_index.h"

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
  /// built from the word file and, when the file is a regular one that has
  /// not changed for a while, saved as the index file. Saving is written to
  /// a file of its own and renamed into place, and is left out quietly where
  /// it cannot be done (a directory we may not write to, a full disk): the
  /// answer is the same, only slower. Returns false with `*error` set to a
  /// one-line reason when the word file cannot be read.
  bool load(const std::string& path, std::string* error);

  const WordIndex& index() const { return *index_; }

 private:
  bool map(const std::string& indexPath, const WordFileId& source);

  void* mapped_ = nullptr;
  size_t mappedBytes_ = 0;
  std::string built_;
  std::optional<WordIndex> index_;
};
