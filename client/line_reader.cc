/*
 * Gathers reads in one buffer and cuts lines from it; one read may bring several lines, so next()
 * comes before each wait for fill().
 */
#include "client/line_reader.h"

#include <errno.h>

#include <utility>

#include "common/fd.h"

namespace {
constexpr size_t kChunk = 4096;
}  // namespace

LineReader::Fill LineReader::fill() {
  if (ended_) return Fill::End;
  char chunk[kChunk];
  const ssize_t n = readSome(fd_, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
    return Fill::Data;
  }
  // ended_ stays false here, so a later fill() reads again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::Again;
  error_ = n < 0 ? errno : 0;
  ended_ = true;
  return Fill::End;
}

std::optional<LineReader::Line> LineReader::next(size_t max) {
  if (const size_t newline = buffer_.find('\n'); newline != std::string::npos) {
    // The start of a dropped line is gone, so its tail is too long however short: with max 4,
    // "abcdef" and then "g\n" give TooLong, not "g".
    const bool tooLong = dropping_ || newline > max;
    Line line{tooLong ? Line::Kind::TooLong : Line::Kind::Text,
              tooLong ? std::string() : buffer_.substr(0, newline + 1)};
    buffer_.erase(0, newline + 1);
    dropping_ = false;
    return line;
  }
  // No byte of a line that is too long is kept: none of it may ever run.
  if (dropping_ || buffer_.size() > max) {
    buffer_.clear();
    dropping_ = true;
  }
  if (!ended_) return std::nullopt;
  // Clearing the flag lets the next call give End.
  if (std::exchange(dropping_, false)) return Line{Line::Kind::TooLong, {}};
  if (buffer_.empty()) return Line{Line::Kind::End, {}};
  return Line{Line::Kind::Text, std::exchange(buffer_, {})};
}
