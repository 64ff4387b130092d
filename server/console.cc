#include "server/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "common/diag.h"
#include "common/fd.h"

namespace {

// A file that the server's streams write to: a terminal or a pipe through a
// non-blocking open file description of our own, or else the standard
// descriptor as it was. Only what the file does not take is copied here.
// report() speaks outside every stdio call, since a diagnostic written from
// within a stream's write would flush that very stream again.
class Destination {
 public:
  /// `name` and `shows` word its diagnostics: "<name>: dropped N bytes of <shows> ...".
  Destination(int descriptor, const char* name, const char* shows)
      : descriptor_(descriptor), name_(name), shows_(shows) {}

  /// Our own description, for a terminal or pipe only: writes to any other
  /// file never wait. Whether there is one now.
  bool open();
  bool own() const { return own_.valid(); }
  int fd() const { return own() ? own_.get() : descriptor_; }

  /// nullptr when none can be had, and then our own description goes too.
  FILE* stream(char* buffer, size_t size, int mode);

  /// Writes what the file takes now, behind what is kept; keeps the rest.
  void put(std::string_view text);
  void writeKept();
  bool keeping() const { return keptFrom_ < kept_.size(); }
  size_t keptBytes() const { return kept_.size() - keptFrom_; }
  /// The file failed for good, with errno: nothing is kept for it any more.
  void lose();
  bool lost() const { return lost_; }
  /// A failure (once), or how much was dropped once the kept text is out.
  void report();

 private:
  size_t writeSome(std::string_view text);
  void keep(std::string_view text);

  const int descriptor_;
  const char* const name_;
  const char* const shows_;
  Fd own_;
  std::string kept_;
  size_t keptFrom_ = 0;        // how much of `kept_` has gone out already
  size_t dropped_ = 0;         // since the file last took everything
  size_t unreportedDrop_ = 0;  // dropped, and not said yet
  bool dropping_ = false;      // until the kept text is out
  bool lost_ = false;
  bool lossUnreported_ = false;
  int lossError_ = 0;
};

// Standard output, and standard error too when both are one file (a
// terminal, or a pipe as with 2>&1), so that the two keep their order.
Destination console(STDOUT_FILENO, "console", "events");
Destination ownStandardError(STDERR_FILENO, "standard error", "diagnostics");
Destination* const destinations[] = {&console, &ownStandardError};
bool errorsShared = false;

// Standard error is line-buffered, so that each diagnostic is written whole.
char outputBuffer[1 << 16];
char errorBuffer[1 << 12];

bool Destination::open() {
  struct stat st = {};
  if (::fstat(descriptor_, &st) != 0) return false;
  if (!S_ISFIFO(st.st_mode) && !::isatty(descriptor_)) return false;
  const std::string path = "/proc/self/fd/" + std::to_string(descriptor_);
  own_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return own();
}

// Never fails and never blocks, so that stdio keeps nothing back.
ssize_t writeStream(void* destination, const char* data, size_t size) {
  static_cast<Destination*>(destination)->put(std::string_view(data, size));
  return static_cast<ssize_t>(size);
}

FILE* Destination::stream(char* buffer, size_t size, int mode) {
  FILE* const stream =
      ::fopencookie(this, "w", cookie_io_functions_t{nullptr, writeStream, nullptr, nullptr});
  if (stream == nullptr) {
    own_.reset();
    return nullptr;
  }
  (void)std::setvbuf(stream, buffer, mode, size);  // a valid mode and size
  return stream;
}

void Destination::lose() {
  lost_ = true;
  lossUnreported_ = true;
  lossError_ = errno;
  kept_.clear();
  keptFrom_ = 0;
}

void Destination::report() {
  if (lossUnreported_) {
    lossUnreported_ = false;
    diag("%s: %s; %s are no longer shown", name_, std::strerror(lossError_), shows_);
  }
  if (unreportedDrop_ > 0) {
    const size_t dropped = unreportedDrop_;
    unreportedDrop_ = 0;
    diag("%s: dropped %zu bytes of %s while it could not take them", name_, dropped, shows_);
  }
}

// How much the file took of `text` now; a failure but a full file loses it.
size_t Destination::writeSome(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(own_.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN) lose();
      break;
    }
  }
  return done;
}

// Once the kept text is out, what was dropped meanwhile is to be said.
void Destination::writeKept() {
  if (!keeping()) return;
  keptFrom_ += writeSome(std::string_view(kept_).substr(keptFrom_));
  if (keeping() || lost_) return;
  kept_.clear();
  keptFrom_ = 0;
  dropping_ = false;
  unreportedDrop_ += dropped_;
  dropped_ = 0;
}

// Up to kConsoleKeptBytes, ending with a whole line; past it, text is dropped
// until the kept text is out.
void Destination::keep(std::string_view text) {
  if (dropping_) {
    dropped_ += text.size();
    return;
  }
  // What has gone out is let go of once it is half of what is held.
  if (keptFrom_ > 0 && keptFrom_ >= kept_.size() / 2) {
    kept_.erase(0, keptFrom_);
    keptFrom_ = 0;
  }
  const size_t room = kConsoleKeptBytes - (kept_.size() - keptFrom_);
  if (text.size() <= room) {
    kept_.append(text);
    return;
  }
  const size_t lineEnd = text.substr(0, room).rfind('\n');
  const size_t taken = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
  kept_.append(text.substr(0, taken));
  dropped_ += text.size() - taken;
  dropping_ = true;
}

void Destination::put(std::string_view text) {
  if (lost_) return;
  writeKept();
  if (!keeping() && !lost_) text.remove_prefix(writeSome(text));
  if (!text.empty() && !lost_) keep(text);
}

// Whether descriptors 1 and 2 are the same file: one terminal, or one pipe.
bool outputAndErrorsShareAFile() {
  struct stat out = {};
  struct stat err = {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
         out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

}  // namespace

void openConsole() {
  const bool shared = outputAndErrorsShareAFile();
  errorsShared = shared;
  // What was printed so far goes out through the first streams, in order.
  if (std::fflush(stdout) != 0) {
    console.lose();
  } else if (console.open()) {
    if (FILE* const stream = console.stream(outputBuffer, sizeof outputBuffer, _IOFBF)) {
      stdout = stream;  // glibc's standard streams are plain variables, there to be set so
    }
  }
  Destination& errors = shared ? console : ownStandardError;
  if (!shared) (void)ownStandardError.open();  // own() tells
  if (errors.own()) {
    if (FILE* const stream = errors.stream(errorBuffer, sizeof errorBuffer, _IOLBF)) {
      stderr = stream;  // unbuffered until now: it holds nothing
    }
  }
  console.report();
}

void flushConsole() {
  if (console.own()) {
    (void)std::fflush(stdout);  // the console stream never reports a failure
    console.writeKept();
  } else if (std::fflush(stdout) != 0 && !console.lost()) {
    // What a failed write held is dropped by stdio, so the buffer never
    // fills up with events that cannot be shown.
    console.lose();
  }
  ownStandardError.writeKept();
  for (Destination* d : destinations) d->report();
}

bool consoleQueues() { return console.own(); }
bool errorsQueue() { return errorsShared ? console.own() : ownStandardError.own(); }
bool errorsShareConsole() { return errorsShared; }

size_t consoleWaits(pollfd* out) {
  size_t count = 0;
  for (const Destination* d : destinations) {
    if (d->keeping()) out[count++] = {d->fd(), POLLOUT, 0};
  }
  return count;
}

void consoleReady(const pollfd* fds, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    // Room, or an error that the write then reports.
    for (Destination* d : destinations) {
      if (d->keeping() && d->fd() == fds[i].fd) d->writeKept();
    }
  }
  for (Destination* d : destinations) d->report();
}

bool consoleKeeps() { return console.keeping() || ownStandardError.keeping(); }

size_t keptEventBytes() { return console.keeping() ? console.keptBytes() : 0; }
