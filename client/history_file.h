// The file that keeps the lines typed at the client, shared by every client
// that runs with it: each one adds its own lines at its end, and trims it
// when it leaves, always under a lock, so that no client's lines are lost.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/fd.h"

/// The history file opened and locked, for as long as this lives. The file is
/// in the form that libedit reads: a "_HiStOrY_V2_" line, then one line for
/// each entry with its special bytes escaped as vis(3) does.
class HistoryFile {
 public:
  enum class Use {
    Read,     ///< shared lock; a missing file is no trouble
    Append,   ///< exclusive lock; a missing file is made, mode 0600
    Rewrite,  ///< exclusive lock; a missing file is no trouble
  };

  /// Opens `name` for `use` and locks it, waiting for the lock. Afterwards
  /// trouble() is empty, or it says why the file cannot be used: the reason
  /// of a failed call, or that it is not a regular file (a FIFO there would
  /// hold the client until another process opened it).
  HistoryFile(const std::string& name, Use use);

  /// Why the file cannot be used, for a diagnostic; empty when it can.
  const std::string& trouble() const { return trouble_; }
  /// Whether there is a file (it may be empty).
  bool exists() const { return fd_.valid(); }
  /// Its size when it was opened.
  size_t size() const { return size_; }

  /// Adds `entry` at the end, as one line, with the first line of the form
  /// before it when the file is empty. False after setting trouble().
  bool append(std::string_view entry);

  /// Keeps the first line and the last `entries` lines after it, when the
  /// file is in libedit's form. False after setting trouble().
  bool trim(size_t entries);

 private:
  Fd fd_;
  size_t size_ = 0;
  std::string trouble_;
};

/// `entry` as a line of the file, newline included: every byte that is not
/// printable ASCII, and the backslash, as an octal escape ("\040" for a
/// space), which libedit reads back as the byte.
std::string historyLine(std::string_view entry);
