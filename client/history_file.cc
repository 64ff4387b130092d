#include "client/history_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/file_kind.h"

namespace {

// The first line of every history file that libedit writes and reads.
constexpr std::string_view kFormatLine = "_HiStOrY_V2_\n";

int flagsFor(HistoryFile::Use use) {
  // Non-blocking, so that the open of a FIFO waits for no writer; the check
  // of the file's kind then refuses it.
  constexpr int kAlways = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (use) {
    case HistoryFile::Use::Read:
      return O_RDONLY | kAlways;
    case HistoryFile::Use::Append:
      return O_WRONLY | O_APPEND | O_CREAT | kAlways;
    case HistoryFile::Use::Rewrite:
      break;
  }
  return O_RDWR | kAlways;
}

// Writes all of `bytes` where the file offset is (at the end, with
// O_APPEND). False with errno set.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

HistoryFile::HistoryFile(const std::string& name, Use use) {
  Fd fd(::open(name.c_str(), flagsFor(use), 0600));
  if (!fd.valid()) {
    if (errno != ENOENT || use == Use::Append) trouble_ = std::strerror(errno);
    return;
  }
  struct stat st = {};
  if (::fstat(fd.get(), &st) != 0) {
    trouble_ = std::strerror(errno);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    trouble_ =
        std::string("it is ") + fileKind(st.st_mode, Language::English) + ", not a regular file";
    return;
  }
  const int lock = use == Use::Read ? LOCK_SH : LOCK_EX;
  if (retryOnEintr([&] { return ::flock(fd.get(), lock); }) != 0) {
    trouble_ = std::strerror(errno);
    return;
  }
  // The size once locked: no other client changes it from now on.
  if (::fstat(fd.get(), &st) != 0) {
    trouble_ = std::strerror(errno);
    return;
  }
  size_ = static_cast<size_t>(st.st_size);
  fd_ = std::move(fd);
}

bool HistoryFile::append(std::string_view entry) {
  // One write for the line, so that a reader that takes no lock (libedit's
  // own, say) never finds half of it.
  std::string bytes = size_ == 0 ? std::string(kFormatLine) : std::string();
  bytes += historyLine(entry);
  if (!writeAll(fd_.get(), bytes)) {
    trouble_ = std::strerror(errno);
    return false;
  }
  size_ += bytes.size();
  return true;
}

bool HistoryFile::trim(size_t entries) {
  std::string text(size_, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = retryOnEintr([&] {
      return ::pread(fd_.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    });
    if (n < 0) {
      trouble_ = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // A file in another form is not ours to cut.
  if (!text.starts_with(kFormatLine) || !text.ends_with('\n')) return true;
  // From the end: the start of the last `entries` lines.
  size_t keepFrom = text.size();
  for (size_t kept = 0; kept < entries; ++kept) {
    const size_t newline = text.rfind('\n', keepFrom - 2);
    if (newline == std::string::npos || newline < kFormatLine.size() - 1) return true;  // short
    keepFrom = newline + 1;
  }
  if (keepFrom == kFormatLine.size()) return true;  // nothing before them
  const std::string kept = std::string(kFormatLine) + text.substr(keepFrom);
  if (::lseek(fd_.get(), 0, SEEK_SET) != 0 || !writeAll(fd_.get(), kept) ||
      ::ftruncate(fd_.get(), static_cast<off_t>(kept.size())) != 0) {
    trouble_ = std::strerror(errno);
    return false;
  }
  size_ = kept.size();
  return true;
}

std::string historyLine(std::string_view entry) {
  std::string line;
  line.reserve(entry.size() + 1);
  for (const char c : entry) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7f && byte != '\\') {
      line += c;
      continue;
    }
    char escaped[5];
    (void)std::snprintf(escaped, sizeof escaped, "\\%03o", byte);  // always 4 characters
    line += escaped;
  }
  line += '\n';
  return line;
}
