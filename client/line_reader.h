// Line-at-a-time input from a descriptor, read in chunks and handed out in
// pieces of a bounded size, the way fgets hands out a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

/// Buffers what one descriptor delivers and hands it out line by line. It
/// never blocks by itself: fill() does one read, and the caller decides when
/// to read (after poll, for instance) by asking ready() first.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  /// True when take(max) can answer from what is buffered: a newline within
  /// the first `max` bytes, at least `max` bytes, or the end of input seen.
  bool ready(size_t max) const;

  enum class Fill { Data, Again, End };
  /// One read(2) into the buffer. Again: nothing to read yet on a
  /// non-blocking descriptor. End: end of input, or a read error (errno set,
  /// and kept in error()), after which nothing more is read.
  Fill fill();

  /// The next piece of input: at most `max` bytes, ending after the first
  /// newline when one comes within them; the rest stays for the next call.
  /// At the end of input the bytes left come back without a newline, and
  /// when none are left the result is nothing. Call it only when ready(max).
  std::optional<std::string> take(size_t max);

  /// The errno of the read that ended the input, or 0 for an ordinary end.
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
  int error_ = 0;
};
