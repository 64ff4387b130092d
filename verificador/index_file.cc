#include "verificador/index_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/visible.h"

namespace {

// The largest word file taken: a dictionary is some megabytes, an index keeps
// 32-bit offsets, and building one takes some 200 bytes a line beyond the text.
constexpr off_t kMaxWordFileBytes = off_t{1} << 30;
constexpr size_t kMaxWordFileLines = size_t{1} << 24;
// Only the owner's checks use an index, and it holds the word file's words.
constexpr mode_t kIndexMode = S_IRUSR | S_IWUSR;

std::string reason(const char* what, const std::string& path) {
  return std::string(what) + " " + visible(path) + ": " + std::strerror(errno);
}

// Reads the whole of `fd`, of fstat `st`, when it holds at most `limit` bytes.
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

// Whether the regular file `fd` reads, from its start, as `text` and no more.
bool readsAs(int fd, std::string_view text) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  char buf[64 * 1024];
  size_t at = 0;
  for (;;) {
    const ssize_t got = readSome(fd, buf, sizeof buf);
    if (got <= 0) return got == 0 && at == text.size();
    const auto n = static_cast<size_t>(got);
    if (n > text.size() - at || std::memcmp(buf, text.data() + at, n) != 0) return false;
    at += n;
  }
}

// Why an index file of fstat `st` is not to be trusted: empty for a regular
// file of our effective user that no one else may write (the group's write
// bit stands for an ACL's).
std::string distrustOf(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid()) {
    return "belongs to uid " + std::to_string(st.st_uid) + ", not to this checker's user";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by other users";
  return "";
}

std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The name of the checker `pid`'s new index for `indexPath`, where it needs one.
std::string temporaryFor(const std::string& indexPath, pid_t pid) {
  return indexPath + "." + std::to_string(pid);
}

std::optional<pid_t> pidOf(std::string_view digits) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return {};
  return pid;
}

// Whether `name` in `dir` can be a checker's new index: a regular file of
// ours, empty or beginning as an index.
bool looksLeftByAChecker(int dir, const char* name) {
  const Fd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_uid != ::geteuid()) {
    return false;
  }
  char head[sizeof kIndexMagic];
  const ssize_t got = ::pread(fd.get(), head, sizeof head, 0);
  return (got == 0 && st.st_size == 0) ||
         (got == sizeof head && std::memcmp(head, kIndexMagic, sizeof head) == 0);
}

// Removes the temporaries beside `indexPath` of checkers that were killed
// before they could rename them.
void removeTemporariesOfEndedCheckers(const std::string& indexPath) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directoryOf(indexPath).c_str()),
                                                &::closedir);
  if (dir == nullptr) return;
  const std::string prefix = indexPath.substr(indexPath.rfind('/') + 1) + ".";
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    const std::optional<pid_t> pid = pidOf(name.substr(prefix.size()));
    // A checker of another user that runs answers EPERM.
    if (!pid || *pid == ::getpid() || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    if (looksLeftByAChecker(::dirfd(dir.get()), entry->d_name)) {
      // Gone already, or in a directory that does not let us: nothing to do.
      (void)::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
    }
  }
}

// A new index file beside the one it replaces: unnamed where the file system
// allows, else under its temporary name, removed unless it was put in place.
class NewIndexFile {
 public:
  explicit NewIndexFile(const std::string& indexPath);
  ~NewIndexFile() {
    if (!named_.empty()) (void)::unlink(named_.c_str());  // nothing else to do
  }
  NewIndexFile(const NewIndexFile&) = delete;
  NewIndexFile& operator=(const NewIndexFile&) = delete;

  const Fd& fd() const { return fd_; }
  /// Puts the file in place of whatever has the index file's name, in one
  /// step. False with errno set.
  bool putInPlace();

 private:
  std::string indexPath_;
  std::string named_;  // the temporary name, while the file has one
  Fd fd_;
};

NewIndexFile::NewIndexFile(const std::string& indexPath) : indexPath_(indexPath) {
  fd_.reset(::open(directoryOf(indexPath).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, kIndexMode));
  if (fd_.valid()) return;
  const std::string temporary = temporaryFor(indexPath, ::getpid());
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  fd_.reset(::open(temporary.c_str(), flags, kIndexMode));
  if (!fd_.valid() && errno == EEXIST) {
    // Left by an earlier process with our pid that ended before renaming it.
    (void)::unlink(temporary.c_str());
    fd_.reset(::open(temporary.c_str(), flags, kIndexMode));
  }
  if (fd_.valid()) named_ = temporary;
}

bool NewIndexFile::putInPlace() {
  if (named_.empty()) {
    // An unnamed file is given a name through its entry in /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, indexPath_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return true;
    }
    if (errno != EEXIST) return false;
    // linkat never replaces a name: the file takes a temporary one, and
    // rename puts it over the old index at once.
    const std::string temporary = temporaryFor(indexPath_, ::getpid());
    (void)::unlink(temporary.c_str());  // left by an earlier process with our pid, if anything
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return false;
    }
    named_ = temporary;
  }
  if (::rename(named_.c_str(), indexPath_.c_str()) != 0) return false;
  named_.clear();
  return true;
}

// A word file as read, with its fstat before and after.
struct WordFile {
  Fd fd;
  struct stat before = {};
  struct stat after = {};
  std::string text;
};

// Reads the word file at `path` into `*file`; false with `*error` set.
bool readWordFile(const std::string& path, WordFile* file, std::string* error) {
  // Opened without blocking, so that a FIFO that no process writes cannot
  // hold us: it reads as an empty file. Reads block as usual.
  file->fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file->fd.valid()) {
    *error = reason("cannot open", path);
    return false;
  }
  const int fd = file->fd.get();
  if (!setNonBlocking(fd, false) || ::fstat(fd, &file->before) != 0 ||
      !readAll(fd, file->before, kMaxWordFileBytes, &file->text) ||
      ::fstat(fd, &file->after) != 0) {
    *error = reason("cannot read", path);
    return false;
  }
  const auto lines = std::count(file->text.begin(), file->text.end(), '\n');
  if (static_cast<size_t>(lines) >= kMaxWordFileLines) {
    errno = EFBIG;
    *error = reason("cannot read", path);
    return false;
  }
  return true;
}

// Whether a later change of the word file at `path` will show, by `telling`;
// where that lasts beyond this check, `*notSaved` says why not.
bool tells(Telling telling, const std::string& path, std::string* notSaved) {
  switch (telling) {
    case Telling::kYes:
      return true;
    case Telling::kSameTick:
      return false;  // the next check, a tick later, saves it
    case Telling::kChangedLater:
      *notSaved = visible(path) +
                  " was changed at a time still to come by this machine's clock; its index is "
                  "built for each check until that time has passed";
      return false;
    case Telling::kOtherFileSystem:
      *notSaved = visible(path) +
                  " is on another file system than its index, so that its changes cannot be "
                  "dated against it; its index is built for each check";
      return false;
  }
  return false;
}

// Whether `words` still holds `text`, with the identity in `read`: a change
// within the tick of the one before leaves every time as it was.
bool readsAsRead(const Fd& words, const struct stat& read, std::string_view text) {
  struct stat now;
  return readsAs(words.get(), text) && ::fstat(words.get(), &now) == 0 &&
         WordFileId::of(now) == WordFileId::of(read);
}

}  // namespace

Telling tellingOf(const struct stat& word, const struct stat& written) {
  const auto order = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? (a.tv_sec < b.tv_sec ? -1 : 1)
                                : (a.tv_nsec < b.tv_nsec ? -1 : a.tv_nsec > b.tv_nsec);
  };
  if (order(word.st_mtim, word.st_ctim) != 0) return Telling::kYes;
  if (word.st_dev != written.st_dev) return Telling::kOtherFileSystem;
  const int stamped = order(written.st_ctim, word.st_ctim);
  if (stamped > 0) return Telling::kYes;
  return stamped == 0 ? Telling::kSameTick : Telling::kChangedLater;
}

bool LoadedIndex::openIndex(const std::string& indexPath, const WordFileId& source,
                            std::string* distrust) {
  // Not blocking, so that a FIFO in its place cannot stall us; and not
  // through a symbolic link, which would let whoever made it pick our file.
  Fd fd(::open(indexPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) *distrust = "is a symbolic link";
    if (errno == EACCES) *distrust = "cannot be read by this checker's user";
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return false;
  *distrust = distrustOf(st);
  if (!distrust->empty()) return false;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    // Saved by an older checker, which let others read it; kept where read-only.
    (void)::fchmod(fd.get(), st.st_mode & kIndexMode);
  }
  index_ = WordIndex::fromFile(fd.get(), static_cast<uint64_t>(st.st_size));
  if (index_ && index_->source() == source) {
    file_ = std::move(fd);
    return true;
  }
  index_.reset();
  return false;
}

bool LoadedIndex::load(const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *error = reason("cannot open", path);
    return false;
  }
  const std::string indexPath = path + ".idx";
  std::string distrust;
  if (openIndex(indexPath, WordFileId::of(st), &distrust)) return true;
  WordFile words;
  if (!readWordFile(path, &words, error)) return false;
  const WordFileId source = WordFileId::of(words.after);
  held_ = buildWordIndex(words.text, source);
  index_ = WordIndex::from({held_.data(), held_.size()});
  // Saved only when what we read is the file as its identity describes it.
  if (S_ISREG(words.after.st_mode) && WordFileId::of(words.before) == source &&
      words.text.size() == static_cast<size_t>(words.after.st_size)) {
    save(path, indexPath, words.fd, words.after, words.text, distrust);
  }
  return true;
}

void LoadedIndex::save(const std::string& path, const std::string& indexPath, const Fd& words,
                       const struct stat& read, std::string_view text,
                       const std::string& distrust) {
  removeTemporariesOfEndedCheckers(indexPath);
  NewIndexFile out(indexPath);
  struct stat written;
  // A reader checks the size against the header, so a write that a full
  // disk cut short would be caught even if the file were put in place.
  if (!out.fd().valid() || !writeRecord(out.fd().get(), held_.data(), held_.size()) ||
      ::fstat(out.fd().get(), &written) != 0) {
    return;
  }
  if (!tells(tellingOf(read, written), path, &notSaved_) || !readsAsRead(words, read, text)) {
    return;
  }
  if (out.putInPlace() || distrust.empty()) return;
  notSaved_ = visible(indexPath) + " " + distrust +
              ", and cannot be replaced; the index is built for each check";
}
