// Input from a descriptor, read in chunks and handed out a whole line at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

/// Never blocks by itself: fill() does one read, when the caller's wait says.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  enum class Fill { Data, Again, End };
  /// One read(2). End: the end of input, or an error (kept in error()),
  /// after which nothing more is read.
  Fill fill();

  struct Line {
    enum class Kind { Text, TooLong, End };
    Kind kind;
    std::string text;  ///< for Text: the line, its newline included when it had one
  };
  /// The next line once its newline or the end of input is read: Text for
  /// at most `max` bytes before it, TooLong for more (dropped as they come),
  /// End once nothing is left.
  std::optional<Line> next(size_t max);

  int error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  bool dropping_ = false;  // the line being read is too long
  bool ended_ = false;
  int error_ = 0;
};
