#include "client/line_reader.h"

#include <errno.h>

#include <algorithm>

#include "common/fd.h"

namespace {
constexpr size_t kChunk = 4096;
}  // namespace

bool LineReader::ready(size_t max) const {
  if (ended_ || buffer_.size() >= max) return true;
  return buffer_.find('\n') != std::string::npos;
}

LineReader::Fill LineReader::fill() {
  if (ended_) return Fill::End;
  char chunk[kChunk];
  const ssize_t n = readSome(fd_, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
    return Fill::Data;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::Again;
  error_ = n < 0 ? errno : 0;
  ended_ = true;
  return Fill::End;
}

std::optional<std::string> LineReader::take(size_t max) {
  if (buffer_.empty()) return std::nullopt;
  size_t n = std::min(max, buffer_.size());
  const size_t newline = buffer_.find('\n');
  if (newline != std::string::npos && newline < n) n = newline + 1;
  std::string piece = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return piece;
}
