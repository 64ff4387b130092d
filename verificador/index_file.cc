#include "verificador/index_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/visible.h"

namespace {

// A word file larger than this is refused: a dictionary is some megabytes,
// and the index keeps its offsets in 32 bits.
constexpr off_t kMaxWordFileBytes = off_t{1} << 30;
// A word file with more lines than this is refused too: building its index
// takes some 80 bytes of memory a line, beyond the text.
constexpr size_t kMaxWordFileLines = size_t{1} << 24;
// An index file larger than this is not read into memory; the index is
// built from the word file instead.
constexpr off_t kMaxIndexReadBytes = off_t{1} << 31;

// How far apart two times must be for a change to tell them apart: more
// than a tick of any file system's clock, with room to spare.
constexpr time_t kSettleSeconds = 2;

std::string reason(const char* what, const std::string& path) {
  return std::string(what) + " " + visible(path) + ": " + std::strerror(errno);
}

// Reads the whole of `fd`, which fstat says is `st`, when it holds at most
// `limit` bytes.
bool readAll(int fd, const struct stat& st, off_t limit, std::string* text) {
  if (S_ISREG(st.st_mode) && st.st_size > limit) {
    errno = EFBIG;
    return false;
  }
  text->clear();
  if (S_ISREG(st.st_mode)) text->reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = readSome(fd, buf, sizeof buf);
    if (got < 0) return false;
    if (got == 0) return true;
    if (text->size() + static_cast<size_t>(got) > static_cast<size_t>(limit)) {
      errno = EFBIG;
      return false;
    }
    text->append(buf, static_cast<size_t>(got));
  }
}

// Writes `bytes` as the file `path` in one step, through a file of our own
// renamed over it, so that no reader ever maps half an index. A failure
// leaves no file behind and is of no further concern: the index is a cache.
void saveAtomically(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + "." + std::to_string(::getpid());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd out(::open(temporary.c_str(), flags, 0644));
  if (!out.valid() && errno == EEXIST) {
    // Left by an earlier process with our pid that ended before renaming it.
    (void)::unlink(temporary.c_str());
    out.reset(::open(temporary.c_str(), flags, 0644));
  }
  if (!out.valid()) return;
  const bool written = writeRecord(out.get(), bytes.data(), bytes.size());
  out.reset();
  // A reader checks the size against the header, so a write that a full disk
  // cut short is caught even if the rename were to happen.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    (void)::unlink(temporary.c_str());  // nothing else to do
  }
}

// Takes a read lease on `fd`, which is open for reading only. The kernel
// tells a lease holder that another process wants the file with a signal,
// SIGIO unless told otherwise, whose default action would end us: SIGURG's
// is to ignore it, and nothing else here uses it. We end long before the
// lease-break time, and the lease with us.
bool takeReadLease(int fd) {
  return ::fcntl(fd, F_SETSIG, SIGURG) == 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

}  // namespace

Telling tellingOf(const struct stat& st, time_t now) {
  const time_t changed = st.st_ctim.tv_sec;
  // Every change sets the change time to the clock's time: one well before
  // now is never set again.
  if (changed + kSettleSeconds <= now) return Telling::kYes;
  // A modification time far from the change time was set on purpose after
  // the last write (touch, tar, cp -p): a write would set it to its own time.
  const time_t modified = st.st_mtim.tv_sec;
  if (modified + kSettleSeconds <= changed || changed + kSettleSeconds <= modified) {
    return Telling::kYes;
  }
  if (changed > now + kSettleSeconds) return Telling::kChangedLater;
  return Telling::kJustChanged;
}

LoadedIndex::~LoadedIndex() { unmap(); }

void LoadedIndex::unmap() {
  if (mapped_ != nullptr) (void)::munmap(mapped_, mappedBytes_);  // cannot fail for our mapping
  mapped_ = nullptr;
  mappedBytes_ = 0;
  leased_.reset();
}

bool LoadedIndex::map(int fd, size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return false;
  mapped_ = p;
  mappedBytes_ = bytes;
  index_ = WordIndex::from({static_cast<const char*>(p), bytes});
  return true;
}

bool LoadedIndex::openIndex(const std::string& indexPath, const WordFileId& source) {
  // Not blocking, so that a FIFO in its place cannot stall us.
  Fd fd(::open(indexPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  const bool leased = takeReadLease(fd.get());
  // The size after the lease is the one that holds while we map.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(sizeof(WordIndex::Header))) {
    return false;
  }
  if (leased && map(fd.get(), static_cast<size_t>(st.st_size))) {
    leased_ = std::move(fd);
  } else if (readAll(fd.get(), st, kMaxIndexReadBytes, &built_)) {
    index_ = WordIndex::from({built_.data(), built_.size()});
  }
  if (index_ && index_->source() == source) return true;
  index_.reset();
  built_.clear();
  unmap();
  return false;
}

bool LoadedIndex::load(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = reason("cannot open", path);
    return false;
  }
  const std::string indexPath = path + ".idx";
  if (openIndex(indexPath, WordFileId::of(st))) return true;

  // Opened without blocking, so that a FIFO that no process writes cannot
  // hold us: it reads as an empty file. Reads block as usual.
  const Fd words(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!words.valid()) {
    *error = reason("cannot open", path);
    return false;
  }
  if (!setNonBlocking(words.get(), false)) {
    *error = reason("cannot read", path);
    return false;
  }
  struct stat before, after;
  std::string text;
  if (::fstat(words.get(), &before) != 0 ||
      !readAll(words.get(), before, kMaxWordFileBytes, &text) ||
      ::fstat(words.get(), &after) != 0) {
    *error = reason("cannot read", path);
    return false;
  }
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= kMaxWordFileLines) {
    errno = EFBIG;
    *error = reason("cannot read", path);
    return false;
  }
  const WordFileId source = WordFileId::of(after);
  built_ = buildWordIndex(text, source);
  index_ = WordIndex::from({built_.data(), built_.size()});
  // Saved only when what we read is the file as its identity describes it.
  if (!S_ISREG(after.st_mode) || !(WordFileId::of(before) == source) ||
      text.size() != static_cast<size_t>(after.st_size)) {
    return true;
  }
  switch (tellingOf(after, std::time(nullptr))) {
    case Telling::kYes:
      saveAtomically(indexPath, built_);
      break;
    case Telling::kJustChanged:
      break;  // the next check, a moment later, saves it
    case Telling::kChangedLater:
      notSaved_ = visible(path) +
                  " was changed at a time still to come by this machine's clock; its index is "
                  "built for each check until that time has passed";
      break;
  }
  return true;
}
