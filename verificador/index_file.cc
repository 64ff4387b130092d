#include "verificador/index_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fd.h"
#include "common/visible.h"

namespace {

// A word file larger than this is refused: a dictionary is some megabytes,
// and the index keeps its offsets in 32 bits.
constexpr off_t kMaxWordFileBytes = off_t{1} << 30;

// A word file changed less than this long ago is indexed in memory only. A
// change made within the same tick of the file system's clock as the one we
// read could keep the file's times as they were, and an index saved now
// would then pass for the new contents.
constexpr time_t kSettleSeconds = 2;

std::string reason(const char* what, const std::string& path) {
  return std::string(what) + " " + visible(path) + ": " + std::strerror(errno);
}

// Reads the whole of `fd`, which fstat says is `st`.
bool readAll(int fd, const struct stat& st, std::string* text) {
  if (S_ISREG(st.st_mode) && st.st_size > kMaxWordFileBytes) {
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
    if (text->size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxWordFileBytes)) {
      errno = EFBIG;
      return false;
    }
    text->append(buf, static_cast<size_t>(got));
  }
}

bool settled(const struct stat& st) {
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  return st.st_mtim.tv_sec + kSettleSeconds <= now.tv_sec;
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

}  // namespace

LoadedIndex::~LoadedIndex() {
  if (mapped_ != nullptr) (void)::munmap(mapped_, mappedBytes_);  // cannot fail for our mapping
}

bool LoadedIndex::map(const std::string& indexPath, const WordFileId& source) {
  const Fd fd(::open(indexPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < static_cast<off_t>(sizeof(WordIndex::Header))) {
    return false;
  }
  const auto bytes = static_cast<size_t>(st.st_size);
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return false;
  mapped_ = p;
  mappedBytes_ = bytes;
  index_ = WordIndex::from({static_cast<const char*>(p), bytes});
  if (index_ && index_->source() == source) return true;
  index_.reset();
  (void)::munmap(mapped_, mappedBytes_);  // cannot fail for our mapping
  mapped_ = nullptr;
  return false;
}

bool LoadedIndex::load(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = reason("cannot open", path);
    return false;
  }
  const std::string indexPath = path + ".idx";
  if (map(indexPath, WordFileId::of(st))) return true;

  const Fd words(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!words.valid()) {
    *error = reason("cannot open", path);
    return false;
  }
  struct stat before, after;
  std::string text;
  if (::fstat(words.get(), &before) != 0 || !readAll(words.get(), before, &text) ||
      ::fstat(words.get(), &after) != 0) {
    *error = reason("cannot read", path);
    return false;
  }
  const WordFileId source = WordFileId::of(after);
  built_ = buildWordIndex(text, source);
  index_ = WordIndex::from({built_.data(), built_.size()});
  // Saved only when what we read is the file as its identity describes it.
  if (S_ISREG(after.st_mode) && WordFileId::of(before) == source &&
      text.size() == static_cast<size_t>(after.st_size) && settled(after)) {
    saveAtomically(indexPath, built_);
  }
  return true;
}
