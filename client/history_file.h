// The file of the lines typed, shared by the clients that use it: each adds
// its lines at the end and trims it when it leaves, under a lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/fd.h"

/// The history file opened and locked while this lives, in libedit's form:
/// a "_HiStOrY_V2_" line, then a line for each entry, escaped as vis(3) does.
class HistoryFile {
 public:
  enum class Use {
    Read,     ///< shared lock; a missing file is no trouble
    Append,   ///< exclusive lock; a missing file is made, mode 0600
    Rewrite,  ///< exclusive lock; a missing file is no trouble
  };

  /// Opens `name` for `use` and locks it, waiting for the lock; trouble()
  /// then says why it cannot be used, if so (a FIFO there is refused).
  HistoryFile(const std::string& name, Use use);

  const std::string& trouble() const { return trouble_; }  ///< empty when it can be used
  bool exists() const { return fd_.valid(); }
  size_t size() const { return size_; }

  /// Adds `entry` as one line, after the form's first line in an empty
  /// file. False after setting trouble().
  bool append(std::string_view entry);

  /// Keeps the first line and the last `entries`, in a file of libedit's
  /// form. False after setting trouble().
  bool trim(size_t entries);

 private:
  Fd fd_;
  size_t size_ = 0;
  std::string trouble_;
};

/// `entry` as a line of the file: each byte but printable ASCII, and the
/// backslash, as an octal escape ("\040" for a space).
std::string historyLine(std::string_view entry);
