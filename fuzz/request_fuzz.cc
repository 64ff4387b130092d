// Fuzzes what the server does with one raw read from its FIFO before it acts:
// realigning the record stream, checking the record, and reading its fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/visible.h"
#include "protocol/protocol.h"
#include "server/registry.h"
#include "server/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  Request record{};
  size_t got = size < sizeof record ? size : sizeof record;
  std::memcpy(&record, bytes, got);
  if (got == sizeof record) {
    // As the server does: drop stray bytes and complete the record from what follows.
    const size_t stray = strayPrefixLength(reinterpret_cast<const char*>(&record), got);
    if (stray > 0) {
      char* buf = reinterpret_cast<char*>(&record);
      std::memmove(buf, buf + stray, got - stray);
      const size_t more = size - got < stray ? size - got : stray;
      std::memcpy(buf + got - stray, bytes + got, more);
      got = got - stray + more;
    }
  }

  std::string why;
  const auto request = parseRequest(record, got, &why);
  if (!request) return 0;
  if (request->fifo.size() >= sizeof record.fifo) __builtin_trap();
  if (request->text.size() > sizeof record.text) __builtin_trap();
  (void)visible(request->fifo);
  (void)visible(request->text);
  const auto pid = parseClientFifoName(request->fifo);
  if (pid && clientFifoName(*pid) != request->fifo) __builtin_trap();

  // The registry operations a request leads to.
  Registry registry;
  std::string_view name = request->text;
  if (!name.empty()) name.remove_suffix(1);
  registry.addUser(name, request->pid, request->fifo);
  if (!registry.verifyUserName(name)) __builtin_trap();
  if (registry.getUsernameFromfifo(request->fifo) != name) __builtin_trap();
  if (!registry.removeUser(request->fifo) || registry.userCount() != 0) __builtin_trap();
  return 0;
}
