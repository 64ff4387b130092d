// Line-at-a-time input from a descriptor, read in chunks and handed out one
// whole line at a time, with a bound on the length of a line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

/// Buffers what one descriptor delivers and hands it out line by line. It
/// never blocks by itself: fill() does one read, and the caller decides when
/// to read (after poll, for instance) while next() has nothing to hand out.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  enum class Fill { Data, Again, End };
  /// One read(2) into the buffer. Again: nothing to read yet on a
  /// non-blocking descriptor. End: end of input, or a read error (errno set,
  /// and kept in error()), after which nothing more is read.
  Fill fill();

  /// One line, or what stands in its place.
  struct Line {
    enum class Kind { Text, TooLong, End };
    Kind kind;
    std::string text;  ///< for Text: the line, its newline included when it had one
  };
  /// The next line once its end (a newline, or the end of input) has been
  /// read: Text when at most `max` bytes come before that end, TooLong for a
  /// longer line (whose bytes are dropped as they come, so a long line never
  /// fills memory), End when the input has ended with nothing left. Nothing
  /// while the line's end has still to be read.
  std::optional<Line> next(size_t max);

  /// The errno of the read that ended the input, or 0 for an ordinary end.
  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  bool dropping_ = false;  // the line being read is too long, and what came of it is gone
  bool ended_ = false;
  int error_ = 0;
};
