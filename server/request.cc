#include "server/request.h"

namespace {

Command commandFor(std::string_view word) {
  if (word == CMD_REGISTER) return Command::Register;
  if (word == CMD_PING) return Command::Ping;
  if (word == CMD_LIST) return Command::List;
  if (word == CMD_SEND) return Command::Send;
  if (word == CMD_VERIFICA) return Command::Verifica;
  if (word == CMD_LEAVING) return Command::Leaving;
  if (word == CMD_SHUTDOWN) return Command::Shutdown;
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

size_t strayPrefixLength(const char* buf, size_t size) {
  const std::string_view data(buf, size);
  if (data.empty() || beginsLikeARecord(data)) return 0;
  for (size_t at = data.find('Q', 1); at != std::string_view::npos; at = data.find('Q', at + 1)) {
    if (beginsLikeARecord(data.substr(at))) return at;
  }
  return 0;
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
  return Incoming{commandFor(*command), *fifo, buf.pid, boundedField(buf.text), buf.text};
}
