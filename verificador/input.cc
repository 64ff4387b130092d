/*
 * Reads raw bytes up to a word's end, then cuts the word out as a view into them.
 */
#include "verificador/input.h"

#include <cstring>

#include "common/fd.h"
#include "protocol/protocol.h"

namespace {

bool holdsEnd(const char* bytes, size_t n) {
  return std::memchr(bytes, '\0', n) != nullptr || std::memchr(bytes, '\n', n) != nullptr;
}

}  // namespace

bool readInput(int fd, std::string* input) {
  input->assign(kCheckedTextBytes, '\0');
  size_t kept = 0;
  while (kept < kCheckedTextBytes) {
    const ssize_t got = readSome(fd, input->data() + kept, kCheckedTextBytes - kept);
    if (got < 0) return false;
    if (got == 0) break;
    const size_t n = static_cast<size_t>(got);
    const bool complete = holdsEnd(input->data() + kept, n);
    kept += n;
    if (complete) break;
  }
  input->resize(kept);
  return true;
}

std::string_view wordOf(std::string_view input) {
  // Without the length, the leading NUL would make this an empty set.
  std::string_view word = input.substr(0, input.find_first_of(std::string_view("\0\n", 2)));
  // Only a newline takes the CR with it: "chá\r\n" gives "chá", but "chá\r" keeps it.
  if (word.size() < input.size() && input[word.size()] == '\n' && word.ends_with('\r')) {
    word.remove_suffix(1);
  }
  return word;
}
