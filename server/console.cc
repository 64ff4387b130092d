#include "server/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/diag.h"
#include "common/fd.h"

namespace {

// The console's state. Text reaches write() straight from stdio's buffer
// while the console keeps up; only what it does not take is copied here.
struct Console {
  int fd = STDOUT_FILENO;  // where the text goes
  Fd own;                  // our own description of descriptor 1's file, when there is one
  std::string kept;        // text that the console has not taken yet, in order
  size_t keptFrom = 0;     // how much of `kept` has gone out already
  size_t dropped = 0;      // bytes dropped since the console last took everything
  bool dropping = false;   // dropping until the kept text is out
  bool lost = false;       // the console has failed once and been reported
};
Console console;

// A stream's buffer for the console stream, as main gives the first one.
char streamBuffer[1 << 16];

bool keeping() { return console.keptFrom < console.kept.size(); }

// The console failed for good: said once; nothing is kept for it any more.
void lose() {
  console.lost = true;
  diag("console: %s; events are no longer shown", std::strerror(errno));
  console.kept.clear();
  console.keptFrom = 0;
}

// Writes what the console takes of `text` now; returns how much it took.
// Sets lost on a failure other than a full console.
size_t writeSome(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(console.fd, text.data() + done, text.size() - done);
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

// Writes out what the console takes of the kept text; once all is out,
// reports what was dropped meanwhile, and text is kept again.
void writeKept() {
  if (!keeping()) return;
  console.keptFrom += writeSome(std::string_view(console.kept).substr(console.keptFrom));
  if (keeping() || console.lost) return;
  console.kept.clear();
  console.keptFrom = 0;
  console.dropping = false;
  if (console.dropped > 0) {
    diag("console: dropped %zu bytes of events while it could not take them", console.dropped);
    console.dropped = 0;
  }
}

// Keeps `text` behind what is kept already, up to kConsoleKeptBytes. The
// kept text ends with a whole line; past the bound, the rest is dropped
// until the kept text is out.
void keep(std::string_view text) {
  if (console.dropping) {
    console.dropped += text.size();
    return;
  }
  // What has gone out is let go of once it is half of what is held.
  if (console.keptFrom > 0 && console.keptFrom >= console.kept.size() / 2) {
    console.kept.erase(0, console.keptFrom);
    console.keptFrom = 0;
  }
  const size_t room = kConsoleKeptBytes - (console.kept.size() - console.keptFrom);
  if (text.size() <= room) {
    console.kept.append(text);
    return;
  }
  const size_t lineEnd = text.substr(0, room).rfind('\n');
  const size_t taken = lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
  console.kept.append(text.substr(0, taken));
  console.dropped += text.size() - taken;
  console.dropping = true;
}

// The console stream's write: never fails and never blocks, so that stdio
// keeps nothing back and reports no error.
ssize_t consoleWrite(void*, const char* data, size_t size) {
  if (console.lost) return static_cast<ssize_t>(size);
  std::string_view text(data, size);
  writeKept();
  if (!keeping() && !console.lost) text.remove_prefix(writeSome(text));
  if (!text.empty() && !console.lost) keep(text);
  return static_cast<ssize_t>(size);
}

// At exit, what is kept is written out, however long the console takes.
void finishConsole() {
  (void)std::fflush(stdout);  // the console stream never reports a failure
  while (keeping() && !console.lost) {
    pollfd ready{console.fd, POLLOUT, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    writeKept();
  }
}

// Our own open file description of the terminal or pipe at descriptor 1,
// non-blocking; none for a file or anything else, which writes never hold.
Fd ownDescription() {
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0) return Fd();
  if (!S_ISFIFO(st.st_mode) && !::isatty(STDOUT_FILENO)) return Fd();
  return Fd(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

}  // namespace

void openConsole() {
  // What was printed so far goes out through the first stream, in order.
  if (std::fflush(stdout) != 0) {
    lose();
    return;
  }
  console.own = ownDescription();
  if (!console.own.valid()) return;  // descriptor 1 as before
  FILE* const stream = ::fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, consoleWrite,
                                                                         nullptr, nullptr});
  if (stream == nullptr) {
    console.own.reset();
    return;
  }
  (void)std::setvbuf(stream, streamBuffer, _IOFBF, sizeof streamBuffer);  // a valid mode and size
  console.fd = console.own.get();
  // glibc's standard streams are plain variables, there to be set so.
  stdout = stream;
  (void)std::atexit(finishConsole);  // fails only past 32 handlers, with none of ours before
}

void flushConsole() {
  if (console.own.valid()) {
    (void)std::fflush(stdout);  // the console stream never reports a failure
    writeKept();
    return;
  }
  // What a failed write held is dropped by stdio, so the buffer never fills
  // up with events that cannot be shown.
  if (std::fflush(stdout) == 0 || console.lost) return;
  lose();
}

bool consoleKeeping() { return keeping() && !console.lost; }

void awaitInput(int input) {
  while (keeping() && !console.lost) {
    pollfd fds[] = {{input, POLLIN, 0}, {console.fd, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0) return;  // a signal's handler ran: the caller looks why
    if (fds[0].revents != 0) return;
    // Room, or an error that the write then reports.
    if (fds[1].revents != 0) writeKept();
  }
}
