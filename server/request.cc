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

}  // namespace

size_t strayPrefixLength(const char* buf, size_t size) {
  const std::string_view data(buf, size);
  if (data.starts_with(kClientRecordStart)) return 0;
  for (size_t at = data.find('Q', 1); at != std::string_view::npos; at = data.find('Q', at + 1)) {
    const std::string_view rest = data.substr(at);
    if (rest.size() >= kClientRecordStart.size() ? rest.starts_with(kClientRecordStart)
                                                 : kClientRecordStart.starts_with(rest)) {
      return at;
    }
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
