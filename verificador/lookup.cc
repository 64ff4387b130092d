#include "verificador/lookup.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/fd.h"

namespace {

// Input read beyond the word's bytes before the checker stops reading.
constexpr size_t kInputBound = 64 * 1024;

// One read of the word file. Much larger than any word, so a line that fills
// it whole cannot be one and is skipped.
constexpr size_t kChunkBytes = 256 * 1024;

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool readInput(int fd, std::string* input) {
  input->clear();
  char buf[4096];
  size_t total = 0;
  while (total < kInputBound) {
    const ssize_t got = readSome(fd, buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) break;
    const size_t n = static_cast<size_t>(got);
    if (input->size() < kCheckedTextBytes) {
      input->append(buf, std::min(n, kCheckedTextBytes - input->size()));
    }
    total += n;
  }
  return true;
}

std::string_view wordOf(std::string_view input) { return input.substr(0, input.find('\0')); }

bool sameWord(std::string_view line, std::string_view word) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (lowerAscii(line[i]) != lowerAscii(word[i])) return false;
  }
  return true;
}

Lookup findWord(int fd, std::string_view word) {
  if (word.empty()) return Lookup::kMissing;
  std::vector<char> buf(kChunkBytes);
  size_t kept = 0;        // the start of a line that the last read cut off
  bool skipping = false;  // the current line outgrew the buffer: it is no word
  for (;;) {
    const ssize_t got = readSome(fd, buf.data() + kept, buf.size() - kept);
    if (got < 0) return Lookup::kError;
    if (got == 0) {
      // A last line without its newline.
      return !skipping && sameWord({buf.data(), kept}, word) ? Lookup::kFound : Lookup::kMissing;
    }
    const char* line = buf.data();
    const char* const end = buf.data() + kept + static_cast<size_t>(got);
    while (const void* found = std::memchr(line, '\n', static_cast<size_t>(end - line))) {
      const char* const newline = static_cast<const char*>(found);
      const auto length = static_cast<size_t>(newline - line);
      // Most lines differ in length; those are passed over without a call.
      if (!skipping && length - word.size() <= 1 && sameWord({line, length}, word)) {
        return Lookup::kFound;
      }
      skipping = false;
      line = newline + 1;
    }
    kept = static_cast<size_t>(end - line);
    if (kept == buf.size()) {
      skipping = true;
      kept = 0;
    } else {
      std::memmove(buf.data(), line, kept);
    }
  }
}
