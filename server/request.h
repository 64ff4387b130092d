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

/// The number of stray bytes before the record that starts inside `buf`, when
/// a writer's odd-sized write has shifted the stream of whole records: `buf`
/// does not begin like a client's record but a client's record begins at
/// that offset (possibly with only the first bytes of its FIFO name at the
/// very end of `buf`). A client's record begins with its FIFO name, the
/// prefix and the decimal pid, and that name's NUL; so a cut-off piece of a
/// record ("QZcliente_" and then the next record) is stray bytes too. 0 when
/// `buf` begins like a client's record or holds no such start at all; then
/// it is taken as it is.
size_t strayPrefixLength(const char* buf, size_t size);

/// Checks what one read of `got` bytes left in `buf`. Anything but a whole
/// record whose `fifo` and `command` end inside their fields is refused, with
/// the reason in `*why`. A well-formed record with a word that no command
/// has comes back as Command::Unknown.
std::optional<Incoming> parseRequest(const Request& buf, size_t got, std::string* why);
