#include "server/request.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

constexpr struct {
  std::string_view word;
  Command command;
} kCommands[] = {
    {CMD_REGISTER, Command::Register}, {CMD_PING, Command::Ping},
    {CMD_LIST, Command::List},         {CMD_SEND, Command::Send},
    {CMD_VERIFICA, Command::Verifica}, {CMD_LEAVING, Command::Leaving},
    {CMD_SHUTDOWN, Command::Shutdown},
};

Command commandFor(std::string_view word) {
  for (const auto& row : kCommands) {
    if (row.word == word) return row.command;
  }
  return Command::Unknown;
}

constexpr size_t kRecord = sizeof(Request);

// Whether the whole record at `bytes` (which need not be aligned as a Request)
// is one a client writes: its FIFO name is a client's whose number is its
// pid, and its command ends inside its field.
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

// What the front of the `*size` (> 0) bytes at `window` holds, after the
// stray bytes ahead of a record are dropped and what follows them is moved
// to the front. `more` says whether the FIFO may hold bytes that continue them.
struct Framing {
  Frame frame;
  size_t dropped;
};

Framing frame(char* window, size_t* size, bool more) {
  const size_t n = *size;
  if (n >= kRecord && consistentAt(window)) return {Frame::Record, 0};
  // A record that begins inside the span of the front one may end past these bytes.
  if (more && n < 2 * kRecord - 1) return {Frame::NeedMore, 0};
  // Nothing can complete these bytes: writes arrive whole, and so would a record.
  if (n < kRecord) return {Frame::Piece, 0};
  const size_t last = std::min(kRecord - 1, n - kRecord);  // the last start with a whole record
  for (size_t at = 1; at <= last; ++at) {
    const void* found = std::memchr(window + at, kClientFifoPrefix[0], last + 1 - at);
    if (found == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(found) - window);
    if (consistentAt(window + at)) {
      *size = n - at;
      std::memmove(window, window + at, *size);
      return {Frame::Record, at};
    }
  }
  return {Frame::Record, 0};
}

}  // namespace

RequestWindow::RequestWindow(size_t records)
    : records_(std::make_unique<Request[]>(records)), capacity_(records * kRecord) {
  assert(records >= 2);  // room behind any bytes that are too few to tell
}

Step RequestWindow::next() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    return {Frame::NeedMore};
  }
  size_t size = end_ - begin_;
  const Framing found = frame(bytes() + begin_, &size, more_);
  end_ = begin_ + size;
  switch (found.frame) {
    case Frame::Record: {
      const Request* record = &records_[begin_ / kRecord];
      begin_ += kRecord;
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
  return Incoming{commandFor(*command),      *fifo,      client, record.pid,
                  boundedField(record.text), record.text};
}
