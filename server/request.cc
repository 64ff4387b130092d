#include "server/request.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr size_t kRecord = sizeof(Request);

// Whether the record at `bytes`, which need not be aligned, begins as a
// client's does.
bool consistentAt(const char* bytes) {
  if (bytes[0] != kClientFifoPrefix[0]) return false;  // what rules out most candidates
  const void* nul = std::memchr(bytes, '\0', sizeof(Request::fifo));
  if (nul == nullptr) return false;
  const auto named = parseClientFifoName(
      std::string_view(bytes, static_cast<size_t>(static_cast<const char*>(nul) - bytes)));
  int32_t pid;
  std::memcpy(&pid, bytes + offsetof(Request, pid), sizeof pid);
  return named == pid &&
         std::memchr(bytes + offsetof(Request, command), '\0', sizeof(Request::command)) != nullptr;
}

// What tells whether a record begins consistently: its FIFO name, pid and command.
constexpr size_t kHead = offsetof(Request, text);

// Whether a record at offset `at` of the `n` bytes at `window` ends where a
// write ended: where another record begins consistently (`*nextConsistent`),
// or at the end of all that the FIFO holds (`more` false).
bool endsWhereAWriteEnds(const char* window, size_t at, size_t n, bool more, bool* nextConsistent) {
  const size_t end = at + kRecord;
  *nextConsistent = end + kHead <= n && consistentAt(window + end);
  return *nextConsistent || (end == n && !more);
}

// What the front of the `*size` (> 0) bytes at `window` holds, once the stray
// bytes ahead of a record are dropped and the rest moved to the front.
struct Framing {
  Frame frame;
  size_t dropped = 0;
  bool nextConsistent = false;  ///< a Record is followed by one that begins consistently
};

Framing frame(char* window, size_t* size, bool more, bool frontConsistent) {
  const size_t n = *size;
  Framing found{Frame::Record};
  // The path of a stream of whole records.
  const bool front = n >= kRecord && (frontConsistent || consistentAt(window));
  if (front && endsWhereAWriteEnds(window, 0, n, more, &found.nextConsistent)) return found;
  // A record that begins inside the span of the front one, and the start of
  // the one behind it, may end past these bytes.
  if (more && n < 2 * kRecord - 1 + kHead) return {Frame::NeedMore};
  // Nothing can complete these bytes: writes arrive whole, and so would a record.
  if (n < kRecord) return {Frame::Piece};
  // A record that begins consistently inside the front one's span shows
  // where a piece ended. Of several, the first whose record ends where a
  // write ended, else the first.
  size_t chosen = 0;
  bool nextConsistent = false;  // behind the chosen record, once one ends where a write ended
  const size_t last = std::min(kRecord - 1, n - kRecord);  // the last start with a whole record
  for (size_t at = 1; at <= last; ++at) {
    const void* q = std::memchr(window + at, kClientFifoPrefix[0], last + 1 - at);
    if (q == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(q) - window);
    if (!consistentAt(window + at)) continue;
    bool behind = false;
    if (endsWhereAWriteEnds(window, at, n, more, &behind)) {
      chosen = at;
      nextConsistent = behind;
      break;
    }
    if (chosen == 0) chosen = at;
  }
  if (chosen == 0) return {Frame::Record};
  *size = n - chosen;
  std::memmove(window, window + chosen, *size);
  return {Frame::Record, chosen, nextConsistent};
}

}  // namespace

RequestWindow::RequestWindow(size_t records)
    : records_(std::make_unique<Request[]>(records)), capacity_(records * kRecord) {
  assert(records >= 3);  // room for the bytes that the front record's framing may need
}

Step RequestWindow::next() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    return {Frame::NeedMore};
  }
  size_t size = end_ - begin_;
  const Framing found = frame(bytes() + begin_, &size, more_, frontConsistent_);
  end_ = begin_ + size;
  switch (found.frame) {
    case Frame::Record: {
      const Request* record = &records_[begin_ / kRecord];
      begin_ += kRecord;
      frontConsistent_ = found.nextConsistent;
      return {Frame::Record, found.dropped, record};
    }
    case Frame::NeedMore:
      // To the front, so that a whole record read behind them fits and keeps its alignment.
      std::memmove(bytes(), bytes() + begin_, size);
      begin_ = 0;
      end_ = size;
      return {Frame::NeedMore};
    case Frame::Piece:
      begin_ = end_ = 0;
      frontConsistent_ = false;
      return {Frame::Piece, 0, nullptr, size};
  }
  return {Frame::NeedMore};
}

std::span<char> RequestWindow::space() { return {bytes() + end_, capacity_ - end_}; }

void RequestWindow::filled(size_t n) {
  more_ = n == capacity_ - end_;
  end_ += n;
}

std::optional<Incoming> parseRequest(const Request& record, std::string* why) {
  const auto fifo = terminatedField(record.fifo);
  if (!fifo) {
    *why = "the fifo field has no terminating NUL";
    return std::nullopt;
  }
  const auto command = terminatedField(record.command);
  if (!command) {
    *why = "the command field has no terminating NUL";
    return std::nullopt;
  }
  std::optional<ClientFifo> client;
  if (const auto pid = parseClientFifoName(*fifo)) client = ClientFifo{*fifo, *pid};
  return Incoming{*command, *fifo, client, record.pid, boundedField(record.text), record.text};
}
