// Fuzzes what the server does with one raw read from its FIFO before it acts:
// realigning the record stream, checking the record, reading its fields, the
// client FIFO name check, the console escaping of what it prints, and the
// registry operations a request leads to.
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // The read the server makes, then realignment as the server runs it, with
  // the rest of the input as what the FIFO still holds.
  Request record{};
  char* const buf = reinterpret_cast<char*>(&record);
  size_t got = size < sizeof record ? size : sizeof record;
  std::memcpy(buf, bytes, got);
  size_t consumed = got, dropped = 0;
  for (Realignment r; (r = realign(buf, &got)).dropped > 0;) {
    if (r.wanted > r.dropped || got + r.wanted != sizeof record) __builtin_trap();
    dropped += r.dropped;
    const size_t more = size - consumed < r.wanted ? size - consumed : r.wanted;
    std::memcpy(buf + got, bytes + consumed, more);
    consumed += more;
    got += more;
  }
  // What realignment keeps is a stretch of the stream, never bytes made up.
  if (std::memcmp(buf, bytes + dropped, got) != 0) __builtin_trap();

  std::string why;
  const auto request = parseRequest(record, got, &why);
  if (!request) {
    if (why.empty()) __builtin_trap();
    return 0;
  }
  if (got != sizeof record) __builtin_trap();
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

  // The registry operations a request leads to.
  Registry registry;
  std::string_view name = request->text;
  if (!name.empty()) name.remove_suffix(1);
  checkVisible(name);
  registry.addUser(name, request->pid, request->fifo);
  if (!registry.verifyUserName(name)) __builtin_trap();
  if (registry.getUsernameFromfifo(request->fifo) != name) __builtin_trap();
  if (!registry.removeUser(request->fifo) || registry.userCount() != 0) __builtin_trap();
  return 0;
}
