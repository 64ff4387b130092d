// Turning bytes read from the server FIFO into requests the server acts on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/protocol.h"

/// The command a request's word names; Unknown for every other word.
enum class Command { Register, Ping, List, Send, Verifica, Leaving, Shutdown, Unknown };

/// A FIFO name that is exactly what CLIENT_FIFO_FORMAT makes of a positive
/// pid, and that pid.
struct ClientFifo {
  std::string_view name;  ///< followed by its field's NUL, so name.data() is also a path
  int32_t pid;
};

/// A request that passed the checks, as views into the buffer it came from.
struct Incoming {
  Command command;                   ///< what the command word names
  std::string_view fifo;             ///< the sender's FIFO name as sent, NUL-free
  std::optional<ClientFifo> client;  ///< the same name, when it is a client's
  int32_t pid;                       ///< the sender's process id as sent
  std::string_view text;             ///< up to its NUL, or the whole field when it holds none
  const char* rawText;  ///< the whole text field, for the bytes the word check forwards
};

/// How many stray bytes come before the first place in `bytes` where a
/// client's record begins (the FIFO name prefix, the pid's digits, a NUL;
/// cut off by the end of `bytes` or not); 0 when `bytes` begins so or holds
/// no such place, and then it is taken as it is.
size_t strayPrefixLength(const char* bytes, size_t size);

/// What realign() did to a window of the stream.
struct Realignment {
  size_t dropped;  ///< stray bytes taken from its front
  size_t wanted;   ///< bytes still to read onto its end for a whole first record
};

/// Drops the stray bytes at the front of `window`, the `*size` bytes of the
/// server FIFO's stream not handled yet, and moves what follows them to the
/// front. A window shorter than a record is a short read and stays as it
/// is. `wanted` never exceeds `dropped`, so the bytes to read fit where the
/// stray ones were; after reading them, call it again.
Realignment realign(char* window, size_t* size);

/// Checks the `got` bytes that one read left in `buf`. Anything but a whole
/// record whose `fifo` and `command` end inside their fields is refused, with
/// the reason in `*why`. A word that no command has gives Command::Unknown.
std::optional<Incoming> parseRequest(const Request& buf, size_t got, std::string* why);
