// Turning one read from the server FIFO into a request the server acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

enum class Command { Register, Ping, List, Send, Verifica, Leaving, Shutdown, Unknown };

/// A request that passed the checks, as views into the buffer it came from.
struct Incoming {
  Command command;
  std::string_view fifo;  ///< the sender's FIFO name, NUL-free, within its field
  int32_t pid;
  std::string_view text;  ///< up to its NUL, or the whole field when it holds none
  const char* rawText;    ///< the whole text field, for the bytes the word check forwards
};

/// Checks what one read of `got` bytes left in `buf`. Anything but a whole
/// record whose `fifo` and `command` end inside their fields is refused, with
/// the reason in `*why`. A well-formed record with a word that no command
/// has comes back as Command::Unknown.
std::optional<Incoming> parseRequest(const Request& buf, size_t got, std::string* why);
