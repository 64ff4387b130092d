#include "server/request.h"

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

// Whether `rest` begins as a client's record does: the FIFO name prefix, the
// decimal pid, its NUL. What the end of `rest` cuts off counts as matching.
bool beginsLikeARecord(std::string_view rest) {
  constexpr size_t kMaxPidDigits = 10;
  if (rest.size() <= kClientFifoPrefix.size()) return kClientFifoPrefix.starts_with(rest);
  if (!rest.starts_with(kClientFifoPrefix)) return false;
  rest.remove_prefix(kClientFifoPrefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits > kMaxPidDigits) return false;
  return digits == rest.size() || (digits > 0 && rest[digits] == '\0');
}

}  // namespace

size_t strayPrefixLength(const char* bytes, size_t size) {
  const std::string_view data(bytes, size);
  if (data.empty() || beginsLikeARecord(data)) return 0;
  for (size_t at = data.find('Q', 1); at != std::string_view::npos; at = data.find('Q', at + 1)) {
    if (beginsLikeARecord(data.substr(at))) return at;
  }
  return 0;
}

Realignment realign(char* window, size_t* size) {
  if (*size < sizeof(Request)) return {0, 0};
  const size_t stray = strayPrefixLength(window, *size);
  if (stray == 0) return {0, 0};
  *size -= stray;
  std::memmove(window, window + stray, *size);
  return {stray, *size < sizeof(Request) ? sizeof(Request) - *size : 0};
}

std::optional<Incoming> parseRequest(const Request& buf, size_t got, std::string* why) {
  if (got != sizeof(Request)) {
    *why = "a read of " + std::to_string(got) + " bytes is not a request of " +
           std::to_string(sizeof(Request));
    return std::nullopt;
  }
  const auto fifo = terminatedField(buf.fifo);
  if (!fifo) {
    *why = "the fifo field has no terminating NUL";
    return std::nullopt;
  }
  const auto command = terminatedField(buf.command);
  if (!command) {
    *why = "the command field has no terminating NUL";
    return std::nullopt;
  }
  std::optional<ClientFifo> client;
  if (const auto pid = parseClientFifoName(*fifo)) client = ClientFifo{*fifo, *pid};
  return Incoming{commandFor(*command), *fifo, client, buf.pid, boundedField(buf.text), buf.text};
}
