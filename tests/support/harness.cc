#include "tests/support/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// In a forked child: close every descriptor above stderr, so that the child
// holds no end of the test's other terminals, pipes or FIFOs. A raw system
// call, safe between fork and exec.
void closeInheritedFds() { (void)::syscall(SYS_close_range, 3U, ~0U, 0U); }

// In a forked child: die with the test program, so that a crashed test
// leaves no process behind. The parent may already have gone before the
// request took effect, hence the check.
void dieWithParent(pid_t parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

void setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ADD_FAILURE() << "fcntl(" << fd << "): " << std::strerror(errno);
  }
}

void setCloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ADD_FAILURE() << "fcntl(" << fd << ", FD_CLOEXEC): " << std::strerror(errno);
  }
}

// Appends what `fd` holds right now; false once the other side has gone.
bool drainInto(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out->append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return true;
    return false;  // 0 at end of file, EIO on a terminal whose slave side is closed
  }
}

// Waits for a child without blocking forever; the status goes to *status.
bool reapChild(pid_t pid, bool block, int* status) {
  for (;;) {
    const pid_t got = ::waitpid(pid, status, block ? 0 : WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- ScopedTempDir

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qz-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << "): " << std::strerror(errno);
    return;
  }
  path_ = pattern;
  previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (previous_ < 0) ADD_FAILURE() << "open(.): " << std::strerror(errno);
  if (::chdir(path_.c_str()) != 0) {
    ADD_FAILURE() << "chdir(" << path_ << "): " << std::strerror(errno);
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (previous_ >= 0) {
    if (::fchdir(previous_) != 0) ADD_FAILURE() << "fchdir back: " << std::strerror(errno);
    (void)::close(previous_);  // a directory descriptor has nothing to flush
  }
  if (path_.empty()) return;
  std::error_code error;
  std::filesystem::remove_all(path_, error);
  if (error) ADD_FAILURE() << "remove_all(" << path_ << "): " << error.message();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(1ms);
  }
}

// ---------------------------------------------------------------- PtyProcess

PtyProcess::PtyProcess(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) {
    ADD_FAILURE() << "PtyProcess needs a program";
    return;
  }
  // Everything the child needs is made ready here: after fork it may only
  // make async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int errorPipe[2] = {-1, -1};
  if (!options.mergeStderr && ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  int input = -1;
  if (!options.stdinFile.empty()) {
    input = ::open(options.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) {
      ADD_FAILURE() << "open(" << options.stdinFile << "): " << std::strerror(errno);
      if (errorPipe[0] >= 0) (void)::close(errorPipe[0]);  // unused; nothing to flush
      if (errorPipe[1] >= 0) (void)::close(errorPipe[1]);
      return;
    }
  }
  const pid_t parent = ::getpid();

  // The terminal mode is set before the child exists, so nothing typed
  // early is ever echoed or has its newlines translated.
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    master_ = -1;
  } else {
    termios mode{};
    if (::tcgetattr(slave, &mode) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // canonical mode stays, for Ctrl-D
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    if (::tcsetattr(slave, TCSANOW, &mode) != 0) {
      ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
    }
    setCloseOnExec(master_);
    pid_ = ::fork();
  }
  if (pid_ == 0) {
    dieWithParent(parent);
    // A session of its own with the terminal as its controlling terminal, as
    // a login shell would start it.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(127);
    if (::dup2(input >= 0 ? input : slave, STDIN_FILENO) < 0) ::_exit(127);
    if (::dup2(slave, STDOUT_FILENO) < 0) ::_exit(127);
    if (::dup2(errorPipe[1] >= 0 ? errorPipe[1] : slave, STDERR_FILENO) < 0) ::_exit(127);
    closeInheritedFds();
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (slave >= 0) (void)::close(slave);  // the child has its copies
  if (input >= 0) (void)::close(input);  // the child has its copy
  if (errorPipe[1] >= 0) (void)::close(errorPipe[1]);
  errors_ = errorPipe[0];
  if (pid_ < 0) {
    if (master_ >= 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  setNonBlocking(master_);
  if (errors_ >= 0) setNonBlocking(errors_);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    (void)::kill(pid_, SIGKILL);  // it may have just ended by itself; the reap below tells
    reaped_ = reapChild(pid_, true, &status_);
  }
  if (master_ >= 0) (void)::close(master_);  // a terminal has nothing to flush on our side
  if (errors_ >= 0) (void)::close(errors_);
}

void PtyProcess::pump() {
  if (master_ >= 0) drainInto(master_, &output_);
  if (errors_ >= 0) drainInto(errors_, &errorText_);
}

void PtyProcess::type(std::string_view bytes) {
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    if (master_ < 0) {
      ADD_FAILURE() << "typing into a closed terminal";
      return;
    }
    const ssize_t done = ::write(master_, bytes.data(), bytes.size());
    if (done > 0) {
      bytes.remove_prefix(static_cast<size_t>(done));
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno != EAGAIN) {
      ADD_FAILURE() << "write to terminal: " << std::strerror(errno);
      return;
    }
    if (Clock::now() >= deadline) {
      ADD_FAILURE() << "the program does not read its terminal";
      return;
    }
    pump();  // a program blocked on its output never reads its input
    pollfd wait{master_, POLLOUT, 0};
    (void)::poll(&wait, 1, 10);  // only a pause before the next try
  }
}

void PtyProcess::typeLine(std::string_view line) {
  std::string bytes(line);
  bytes += '\n';
  type(bytes);
}

void PtyProcess::typeEof() { type("\x04"); }

void PtyProcess::closeTerminal() {
  pump();
  if (master_ >= 0) (void)::close(master_);  // the hang-up is the point
  master_ = -1;
}

bool PtyProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                               size_t from) {
  return waitUntil(
      [&] {
        pump();
        return output_.size() >= from && output_.find(needle, from) != std::string::npos;
      },
      timeout);
}

bool PtyProcess::waitForCount(std::string_view needle, size_t count,
                              std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        pump();
        return occurrences(output_, needle) >= count;
      },
      timeout);
}

bool PtyProcess::waitForErrors(std::string_view needle, std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        pump();
        return errorText_.find(needle) != std::string::npos;
      },
      timeout);
}

std::string PtyProcess::output() {
  pump();
  return output_;
}

std::string PtyProcess::errors() {
  pump();
  return errorText_;
}

bool PtyProcess::reap(bool block) {
  if (pid_ <= 0) return false;
  if (!reaped_) reaped_ = reapChild(pid_, block, &status_);
  return reaped_;
}

std::optional<int> PtyProcess::waitExit(std::chrono::milliseconds timeout) {
  // Keep reading meanwhile: a program whose terminal is full cannot end.
  const bool ended = waitUntil(
      [&] {
        pump();
        return reap(false);
      },
      timeout);
  if (ended) {
    // What the program wrote last may still be on its way through the
    // terminal: read on until both streams report their end.
    (void)waitUntil(
        [&] {
          const bool moreOutput = master_ >= 0 && drainInto(master_, &output_);
          const bool moreErrors = errors_ >= 0 && drainInto(errors_, &errorText_);
          return !moreOutput && !moreErrors;
        },
        1s);  // a child of its own may hold the terminal a little longer
  }
  pump();
  if (!ended || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

int PtyProcess::termSignal() const {
  return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

bool PtyProcess::running() { return pid_ > 0 && !reap(false); }

void PtyProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) (void)::kill(pid_, sig);  // a child that just ended shows in waitExit
}

ServerProcess::ServerProcess() : PtyProcess({QZ_SERVER_BIN}) {
  if (!waitForOutput("[SERVER] Servidor Iniciado!")) {
    ADD_FAILURE() << "the server did not start; output: " << output() << " errors: " << errors();
  }
}

// ---------------------------------------------------------------- RawClient

RawClient::RawClient(bool createFifo) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    dieWithParent(parent);
    closeInheritedFds();
    for (;;) ::pause();
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  fifo_ = clientFifoName(pid_);
  if (createFifo && ::mkfifo(fifo_.c_str(), 0600) != 0) {
    ADD_FAILURE() << "mkfifo(" << fifo_ << "): " << std::strerror(errno);
  }
}

RawClient::~RawClient() {
  kill();
  if (!fifo_.empty()) (void)::unlink(fifo_.c_str());  // it may never have been made
}

void RawClient::kill() {
  if (pid_ <= 0 || reaped_) return;
  (void)::kill(pid_, SIGKILL);  // it may have been ended by a signal already; the reap tells
  reap(true);
}

bool RawClient::reap(bool block) {
  if (pid_ <= 0) return false;
  if (!reaped_) reaped_ = reapChild(pid_, block, &status_);
  return reaped_;
}

Request RawClient::request(std::string_view command, std::string_view text) const {
  Request r{};
  putField(r.fifo, fifo_);
  r.pid = static_cast<int32_t>(pid_);
  putField(r.command, command);
  putField(r.text, text);
  return r;
}

void RawClient::sendRaw(const void* data, size_t size) {
  const int fd = ::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "open(" << SERVER_FIFO << "): " << std::strerror(errno);
    return;
  }
  ssize_t done;
  do {
    done = ::write(fd, data, size);
  } while (done < 0 && errno == EINTR);
  if (done < 0 || static_cast<size_t>(done) != size) {
    ADD_FAILURE() << "write to " << SERVER_FIFO << ": "
                  << (done < 0 ? std::strerror(errno) : "short write");
  }
  (void)::close(fd);  // a FIFO holds no data of ours to flush
}

void RawClient::send(const Request& request) { sendRaw(&request, sizeof request); }

void RawClient::send(std::string_view command, std::string_view text) {
  send(request(command, text));
}

int RawClient::openForAnswer() {
  const int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "open(" << fifo_ << "): " << std::strerror(errno);
  return fd;
}

// Before any writer has come a non-blocking FIFO reads as empty, and poll
// waits; once a writer has written and closed, poll reports the hang-up.
std::optional<Reply> RawClient::receiveOn(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Reply reply{};
  size_t got = 0;
  bool hungUp = false;
  while (!hungUp && Clock::now() < deadline) {
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (wait.revents & POLLIN) {
      char buf[sizeof(Reply) * 2];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        const size_t take = std::min(static_cast<size_t>(n), sizeof reply - got);
        std::memcpy(reinterpret_cast<char*>(&reply) + got, buf, take);
        if (take < static_cast<size_t>(n)) ADD_FAILURE() << "more than one Reply in " << fifo_;
        got += take;
        continue;
      }
      hungUp = n == 0 && got > 0;
      if (n == 0 && got == 0) break;  // a writer that closed with nothing written
      continue;
    }
    hungUp = (wait.revents & POLLHUP) != 0;
  }
  (void)::close(fd);  // read side only
  if (got != sizeof reply || !hungUp) return std::nullopt;
  return reply;
}

std::optional<Reply> RawClient::receive(std::chrono::milliseconds timeout) {
  const int fd = openForAnswer();
  if (fd < 0) return std::nullopt;
  return receiveOn(fd, timeout);
}

std::optional<Reply> RawClient::ask(std::string_view command, std::string_view text,
                                    std::chrono::milliseconds timeout) {
  const int fd = openForAnswer();
  if (fd < 0) return std::nullopt;
  send(command, text);
  return receiveOn(fd, timeout);
}

bool RawClient::endedBySignal(int sig, std::chrono::milliseconds timeout) {
  waitUntil([&] { return reap(false); }, timeout);
  return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig;
}

// ---------------------------------------------------------------- helpers

std::vector<std::string> listUsers(PtyProcess& server, RawClient& asker) {
  const size_t from = server.output().size();
  asker.send(CMD_LIST);
  constexpr std::string_view head = "[SERVER] A listar ";
  constexpr std::string_view tail = " clientes...\n";
  std::vector<std::string> lines;
  if (!server.waitForOutput(tail, 5s, from)) {
    ADD_FAILURE() << "no list header in: " << server.output().substr(from);
    return lines;
  }
  const std::string out = server.output();
  const size_t start = out.find(head, from);
  const size_t end = out.find(tail, from);
  if (start == std::string::npos || end < start) {
    ADD_FAILURE() << "garbled list header in: " << out.substr(from);
    return lines;
  }
  const std::string number = out.substr(start + head.size(), end - start - head.size());
  const int count = std::atoi(number.c_str());
  const size_t body = end + tail.size();
  const auto countLines = [&](const std::string& text) {
    size_t n = 0;
    for (size_t i = body; i < text.size(); ++i) n += text[i] == '\n';
    return n;
  };
  if (!waitUntil([&] { return countLines(server.output()) >= static_cast<size_t>(count); })) {
    ADD_FAILURE() << "expected " << count << " users in: " << server.output().substr(body);
  }
  std::istringstream rest(server.output().substr(body));
  std::string line;
  while (static_cast<int>(lines.size()) < count && std::getline(rest, line)) lines.push_back(line);
  return lines;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) ADD_FAILURE() << "cannot write " << path;
  }
  if (::chmod(path.c_str(), mode) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << std::strerror(errno);
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}
