// What the server and its clients agree on. A record goes in one write below
// PIPE_BUF, so that writers never mix: each Request to SERVER_FIFO, and a Reply
// to the client's FIFO for "register" and "ping" alone. Integers are in host
// byte order; a text field ends at a NUL within its width, the rest unread.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

/// The server's FIFO; while it exists, a server runs in this directory.
inline constexpr char SERVER_FIFO[] = "QZservidor";
inline constexpr char CLIENT_FIFO_FORMAT[] = "QZcliente_%d";
inline constexpr std::string_view kClientFifoPrefix = "QZcliente_";
static_assert(std::string_view(CLIENT_FIFO_FORMAT).substr(0, kClientFifoPrefix.size()) ==
                  kClientFifoPrefix &&
              std::string_view(CLIENT_FIFO_FORMAT).substr(kClientFifoPrefix.size()) == "%d");
inline constexpr unsigned kFifoMode = 0600;

inline constexpr std::string_view CMD_REGISTER = "register";
inline constexpr std::string_view CMD_PING = "ping";
inline constexpr std::string_view CMD_LIST = "list";
inline constexpr std::string_view CMD_SEND = "send";
inline constexpr std::string_view CMD_VERIFICA = "verifica";
inline constexpr std::string_view CMD_LEAVING = "leaving";
inline constexpr std::string_view CMD_SHUTDOWN = "shutdown";

/// Answers to "register"; REG_REFUSED makes a client end at once, not wait forever.
inline constexpr int32_t REG_ADDED = 1;
inline constexpr int32_t REG_NAME_TAKEN = 2;
inline constexpr int32_t REG_REFUSED = 0;

struct Request {
  char fifo[100];    ///< offset 0: the sender's FIFO name, from CLIENT_FIFO_FORMAT
  int32_t pid;       ///< offset 100: the sender's process id
  char command[64];  ///< offset 104: one command word
  char text[1268];   ///< offset 168: argument of "register", "send" and "verifica"
};
static_assert(sizeof(Request) == 1436);
static_assert(offsetof(Request, fifo) == 0);
static_assert(offsetof(Request, pid) == 100);
static_assert(offsetof(Request, command) == 104);
static_assert(offsetof(Request, text) == 168);
static_assert(std::is_trivially_copyable_v<Request>);

struct Reply {
  int32_t status;     ///< offset 0: REG_ADDED, REG_NAME_TAKEN or REG_REFUSED, to "register"
  char reserved[64];  ///< offset 4: carries no meaning
  char message[512];  ///< offset 68: the greeting, in answers to "ping"
};
static_assert(sizeof(Reply) == 580);
static_assert(offsetof(Reply, status) == 0);
static_assert(offsetof(Reply, reserved) == 4);
static_assert(offsetof(Reply, message) == 68);
static_assert(std::is_trivially_copyable_v<Reply>);
static_assert(sizeof(Request) <= PIPE_BUF && sizeof(Reply) <= PIPE_BUF);

/// The longest name that the server registers, in bytes (a line of "list" has room for it).
inline constexpr size_t kNameBytesServerTakes = 99;
/// The longest name that the client sends, in bytes before the newline that goes with it.
inline constexpr size_t kNameBytesClientSends = 30;
static_assert(kNameBytesClientSends < kNameBytesServerTakes);
static_assert(kNameBytesServerTakes + 1 < sizeof(Request::text));

/// The longest command line the client takes: it reads 79 bytes, newline included.
inline constexpr size_t kClientLineBytes = 78;

/// How many leading bytes of a "verifica" request's text reach the checker.
inline constexpr size_t kCheckedTextBytes = 128;
static_assert(kCheckedTextBytes <= sizeof(Request::text));
static_assert(kClientLineBytes - std::string_view("verifica ").size() < kCheckedTextBytes);

/// Stores `value` NUL-terminated in `field`, cut to fit; false when it was cut.
template <size_t N>
bool putField(char (&field)[N], std::string_view value) {
  static_assert(N > 0);
  const size_t n = value.size() < N ? value.size() : N - 1;
  // An empty view may have no data at all, and memcpy must not get a null pointer.
  if (n > 0) std::memcpy(field, value.data(), n);
  field[n] = '\0';
  return n == value.size();
}

/// The text of a field up to its NUL, or nothing when the field holds no NUL.
template <size_t N>
std::optional<std::string_view> terminatedField(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  if (nul == nullptr) return std::nullopt;
  return std::string_view(field, static_cast<size_t>(static_cast<const char*>(nul) - field));
}

/// The text of a field up to its NUL, or the whole field when it holds none.
template <size_t N>
std::string_view boundedField(const char (&field)[N]) {
  const void* nul = std::memchr(field, '\0', N);
  return std::string_view(field,
                          nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : N);
}

inline std::string clientFifoName(int32_t pid) {
  char name[32];
  const int n = std::snprintf(name, sizeof name, CLIENT_FIFO_FORMAT, pid);
  return std::string(name, n > 0 ? static_cast<size_t>(n) : 0);
}

/// The process id in a client FIFO name, when the name is exactly what
/// CLIENT_FIFO_FORMAT makes of a positive one: no sign, no leading zero.
inline std::optional<int32_t> parseClientFifoName(std::string_view name) {
  if (!name.starts_with(kClientFifoPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kClientFifoPrefix.size());
  if (digits.empty() || digits.size() > 10 || digits[0] == '0') return std::nullopt;
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}
