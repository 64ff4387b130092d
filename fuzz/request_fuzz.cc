// Fuzzes what the server does with the bytes it reads from its FIFO before it
// acts: the window that frames and realigns the record stream, the checks of
// each record, its fields, the client FIFO name check, the console escaping of
// what it prints, and the registry operations a request leads to.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/registry.h"
#include "server/request.h"

namespace {

// What parseClientFifoName must say, found the other way round: the name is a
// client's exactly when some pid in 1..INT32_MAX formats to it.
std::optional<int32_t> canonicalPid(std::string_view fifo) {
  if (!fifo.starts_with(kClientFifoPrefix)) return std::nullopt;
  const std::string_view digits = fifo.substr(kClientFifoPrefix.size());
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value < 1 || value > INT32_MAX) return std::nullopt;
  const auto pid = static_cast<int32_t>(value);
  if (clientFifoName(pid) != fifo) return std::nullopt;
  return pid;
}

// Console text must hold no byte that drives a terminal.
void checkVisible(std::string_view text) {
  const std::string shown = visible(text);
  if (visible(shown) != shown) __builtin_trap();  // nothing that needs escaping is left
  for (size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
    if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(shown[i + 1]) >= 0x80) {
      __builtin_trap();
    }
  }
}

// What the server does with one record that the window hands out: the
// checks, the fields, the FIFO name, what it prints and the registry.
void checkRecord(const Request& record) {
  std::string why;
  const auto request = parseRequest(record, &why);
  if (!request) {
    if (why.empty()) __builtin_trap();
    return;
  }
  if (request->fifo.size() >= sizeof record.fifo) __builtin_trap();
  if (request->text.size() > sizeof record.text) __builtin_trap();
  checkVisible(request->fifo);
  checkVisible(request->text);
  const auto pid = parseClientFifoName(request->fifo);
  if (pid != canonicalPid(request->fifo)) __builtin_trap();
  if (pid && clientFifoName(*pid) != request->fifo) __builtin_trap();
  if (request->client.has_value() != pid.has_value()) __builtin_trap();
  if (request->client) {
    const ClientFifo& client = *request->client;
    if (client.pid != *pid || client.name != request->fifo) __builtin_trap();
    if (client.name.data()[client.name.size()] != '\0') __builtin_trap();
  }

  Registry registry;
  std::string_view name = request->text;
  if (!name.empty()) name.remove_suffix(1);
  checkVisible(name);
  registry.addUser(name, request->fifo, ProcessMark{request->pid, 0, 0});
  if (!registry.userNamed(name).has_value()) __builtin_trap();
  if (registry.getUsernameFromfifo(request->fifo) != name) __builtin_trap();
  if (!registry.removeUser(request->fifo) || registry.userCount() != 0) __builtin_trap();
}

// Whether a client could have written this record: the FIFO name is a
// client's, its number is the pid, and the command ends inside its field.
bool consistent(const Request& record) {
  std::string why;
  const auto request = parseRequest(record, &why);
  return request && request->client && request->client->pid == request->pid;
}

}  // namespace

// The input is the stream that writers put into the server FIFO. Its first
// part waits there when the server reads; the rest comes once the server has
// taken all of it and gone to sleep. The window is as small as the server's
// realignment allows, so that reads fill it and end inside records.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* stream = reinterpret_cast<const char*>(data);
  const size_t split = size == 0 ? 0 : static_cast<size_t>(data[size - 1]) * 97 % (size + 1);
  RequestWindow window(3 + size % 3);
  size_t delivered = 0;      // bytes of the stream put into the FIFO so far
  size_t read = 0;           // bytes taken from the FIFO into the window
  size_t accounted = 0;      // bytes handed out as records, dropped, or pieces
  bool nothingMore = false;  // the last read said the FIFO was empty
  for (;;) {
    const Step step = window.next();
    switch (step.frame) {
      case Frame::Record: {
        if (step.record == nullptr || step.dropped >= sizeof(Request)) __builtin_trap();
        if (reinterpret_cast<uintptr_t>(step.record) % alignof(Request) != 0) __builtin_trap();
        accounted += step.dropped;
        // A record is a stretch of the stream, never bytes made up or moved.
        if (accounted + sizeof(Request) > read) __builtin_trap();
        if (std::memcmp(step.record, stream + accounted, sizeof(Request)) != 0) __builtin_trap();
        // Bytes are dropped only ahead of a record that a client could have written.
        if (step.dropped > 0 && !consistent(*step.record)) __builtin_trap();
        accounted += sizeof(Request);
        checkRecord(*step.record);
        nothingMore = false;
        break;
      }
      case Frame::Piece:
        if (step.pieceBytes == 0 || step.pieceBytes >= sizeof(Request)) __builtin_trap();
        accounted += step.pieceBytes;
        if (accounted != read) __builtin_trap();  // a piece is all that was in hand
        nothingMore = false;
        break;
      case Frame::NeedMore: {
        // Told that nothing more comes, the window must decide on what it holds.
        if (nothingMore && window.holdsBytes()) __builtin_trap();
        if (read == delivered) {
          if (window.holdsBytes()) {
            window.filled(0);
            nothingMore = true;
            break;
          }
          if (delivered == size) {
            if (accounted != size) __builtin_trap();  // every byte went one way or another
            return 0;
          }
          delivered = delivered < split ? split : size;  // the writers' later bytes arrive
          break;
        }
        const std::span<char> room = window.space();
        if (room.size() < 2) __builtin_trap();
        const size_t n = std::min(room.size(), delivered - read);
        std::memcpy(room.data(), stream + read, n);
        read += n;
        window.filled(n);
        nothingMore = false;
        break;
      }
    }
  }
}
