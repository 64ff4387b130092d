// Turning bytes read from the server FIFO into requests the server acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

/// A FIFO name that is exactly what CLIENT_FIFO_FORMAT makes of a positive pid.
struct ClientFifo {
  std::string_view name;  ///< followed by its field's NUL, so name.data() is also a path
  int32_t pid;
};

/// A request that passed the checks, as views into the buffer it came from.
struct Incoming {
  std::string_view command;          ///< the command word, NUL-free
  std::string_view fifo;             ///< the sender's FIFO name as sent, NUL-free
  std::optional<ClientFifo> client;  ///< the same name, when it is a client's
  int32_t pid;                       ///< the sender's process id as sent
  std::string_view text;             ///< up to its NUL, or the whole field when it holds none
  const char* rawText;  ///< the whole text field, for the bytes the word check forwards
};

enum class Frame {
  Record,    ///< a whole record, to parse and act on
  NeedMore,  ///< too few bytes to tell, or none: read more into space()
  Piece,     ///< fewer bytes than a record, which nothing completes: dropped
};

/// What RequestWindow::next() found at the front of the bytes in hand.
struct Step {
  Frame frame;
  size_t dropped = 0;               ///< stray bytes dropped ahead of a Record
  const Request* record = nullptr;  ///< a Record, valid until the next call
  size_t pieceBytes = 0;            ///< the size of a Piece
};

/// The server FIFO's stream, read many records at a time and handed out one
/// at a time, in order. A record begins consistently where a client's would
/// (a client's FIFO name whose number is its pid, and a command that ends in
/// its field). Writes reach the FIFO whole, so the front record is taken when
/// it and the next begin consistently, or nothing follows it; else, when a
/// record begins consistently inside its span, the bytes before that one are
/// dropped as stray; else it is taken as it is, for the checks to judge.
class RequestWindow {
 public:
  explicit RequestWindow(size_t records);  ///< at least 3

  Step next();
  /// Where the next read goes: the room behind the bytes in hand.
  std::span<char> space();
  /// Takes the `n` bytes that a read put at the start of space(); a read that
  /// did not fill the room found the FIFO empty, and 0 says it still is.
  void filled(size_t n);
  bool holdsBytes() const { return begin_ < end_; }
  size_t bytesInHand() const { return end_ - begin_; }
  /// Whether the FIFO may hold more: the last read filled its room.
  bool mayHoldMore() const { return more_; }

 private:
  char* bytes() { return reinterpret_cast<char*>(records_.get()); }

  std::unique_ptr<Request[]> records_;
  size_t capacity_;    ///< in bytes
  size_t begin_ = 0;   ///< where the bytes in hand begin; a whole number of records
  size_t end_ = 0;     ///< where they end
  bool more_ = false;  ///< whether the FIFO may hold bytes that continue them
  /// Whether the bytes at begin_ were seen to begin a record consistently.
  bool frontConsistent_ = false;
};

/// Checks a whole record. A `fifo` or `command` that does not end inside its
/// field refuses it, with the reason in `*why`.
std::optional<Incoming> parseRequest(const Request& record, std::string* why);
