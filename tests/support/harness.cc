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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>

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

void makeNonBlocking(const Fd& fd) {
  if (!setNonBlocking(fd.get(), true)) {
    ADD_FAILURE() << "fcntl(" << fd.get() << ", O_NONBLOCK): " << std::strerror(errno);
  }
}

// The test's environment with `options`' changes, as execve takes it; a
// later change of a variable wins over an earlier one.
std::vector<std::string> environmentFor(const PtyProcess::Options& options) {
  std::vector<std::string> changes = options.environment;
  changes.insert(changes.begin(), options.term.empty() ? "TERM" : "TERM=" + options.term);
  const auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  const auto changedLater = [&](std::string_view entry, size_t after) {
    return std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(after), changes.end(),
                       [&](const std::string& c) { return nameOf(c) == nameOf(entry); });
  };
  std::vector<std::string> entries;
  for (char** at = environ; *at != nullptr; ++at) {
    if (!changedLater(*at, 0)) entries.emplace_back(*at);
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    if (changes[i].find('=') != std::string::npos && !changedLater(changes[i], i + 1)) {
      entries.push_back(changes[i]);
    }
  }
  return entries;
}

void setCloseOnExec(const Fd& fd) {
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    ADD_FAILURE() << "fcntl(" << fd.get() << ", FD_CLOEXEC): " << std::strerror(errno);
  }
}

}  // namespace

bool drainInto(const Fd& fd, std::string* out) {
  char buf[4096];
  for (;;) {
    const ssize_t got = readSome(fd.get(), buf, sizeof buf);
    if (got > 0) {
      out->append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EAGAIN) return true;
    return false;  // 0 at end of file, EIO on a terminal whose slave side is closed
  }
}

// ---------------------------------------------------------------- forked children

void dieWithParent(pid_t parent) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may already have gone before the request took effect.
  if (::getppid() != parent) ::_exit(1);
}

bool reapChild(pid_t pid, bool block, int* status) {
  for (;;) {
    const pid_t got = ::waitpid(pid, status, block ? 0 : WNOHANG);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

Child::Child(const std::function<void()>& body) {
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    dieWithParent(parent);
    body();
    ::_exit(0);
  }
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Child::~Child() {
  if (pid_ <= 0) return;
  (void)::kill(pid_, SIGKILL);  // it may have ended already; the reap tells
  int status = 0;
  (void)reapChild(pid_, true, &status);
}

// ---------------------------------------------------------------- ScopedTempDir

ScopedChdir::ScopedChdir(const std::string& path)
    : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!previous_.valid()) ADD_FAILURE() << "open(.): " << std::strerror(errno);
  if (::chdir(path.c_str()) != 0) {
    ADD_FAILURE() << "chdir(" << path << "): " << std::strerror(errno);
  }
}

ScopedChdir::~ScopedChdir() {
  if (previous_.valid() && ::fchdir(previous_.get()) != 0) {
    ADD_FAILURE() << "fchdir back: " << std::strerror(errno);
  }
}

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qz-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp(" << pattern << "): " << std::strerror(errno);
    return;
  }
  path_ = pattern;
  inside_.emplace(path_);
}

ScopedTempDir::~ScopedTempDir() {
  inside_.reset();  // out of the directory before it goes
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
  const std::vector<std::string> environment = environmentFor(options);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  Fd errorRead, errorWrite;
  if (!options.mergeStderr) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    errorRead.reset(ends[0]);
    errorWrite.reset(ends[1]);
  }
  Fd input;
  if (!options.stdinFile.empty()) {
    input.reset(::open(options.stdinFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
      ADD_FAILURE() << "open(" << options.stdinFile << "): " << std::strerror(errno);
      return;
    }
  }
  const pid_t parent = ::getpid();

  // The terminal mode is set before the child exists, so nothing typed
  // early is ever echoed or has its newlines translated.
  int ends[2];
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&ends[0], &ends[1], nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  master_.reset(ends[0]);
  const Fd slave(ends[1]);  // closed here once the child has its copies
  termios mode{};
  if (::tcgetattr(slave.get(), &mode) != 0) ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  if (options.loginModes) {
    mode.c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | ICANON | ISIG | IEXTEN;
    mode.c_oflag |= OPOST | ONLCR;
  } else {
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);  // canonical mode stays, for Ctrl-D
    mode.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  }
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) {
    ADD_FAILURE() << "tcsetattr: " << std::strerror(errno);
  }
  if (::tcgetattr(slave.get(), &startModes_) != 0) {
    ADD_FAILURE() << "tcgetattr: " << std::strerror(errno);
  }
  setCloseOnExec(master_);
  (void)std::fflush(nullptr);  // a child that runs no program would write it out again
  pid_ = ::fork();
  if (pid_ == 0) {
    dieWithParent(parent);
    // A session of its own with the terminal as its controlling terminal, as
    // a login shell would start it.
    if (::setsid() < 0 || ::ioctl(slave.get(), TIOCSCTTY, 0) != 0) ::_exit(127);
    if (::dup2(input.valid() ? input.get() : slave.get(), STDIN_FILENO) < 0) ::_exit(127);
    if (::dup2(slave.get(), STDOUT_FILENO) < 0) ::_exit(127);
    if (::dup2(errorWrite.valid() ? errorWrite.get() : slave.get(), STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    closeInheritedFds();
    if (options.run) {
      environ = envp.data();
      const int status = options.run();
      (void)std::fflush(nullptr);  // _exit flushes nothing
      ::_exit(status);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  errors_ = std::move(errorRead);
  makeNonBlocking(master_);
  if (errors_.valid()) makeNonBlocking(errors_);
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    (void)::kill(pid_, SIGKILL);  // it may have just ended by itself; the reap below tells
    reaped_ = reapChild(pid_, true, &status_);
  }
}

void PtyProcess::pump() {
  if (master_.valid()) drainInto(master_, &output_);
  if (errors_.valid()) drainInto(errors_, &errorText_);
}

void PtyProcess::type(std::string_view bytes) {
  const auto deadline = Clock::now() + 5s;
  while (!bytes.empty()) {
    if (!master_.valid()) {
      ADD_FAILURE() << "typing into a closed terminal";
      return;
    }
    const ssize_t done = ::write(master_.get(), bytes.data(), bytes.size());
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
    pollfd wait{master_.get(), POLLOUT, 0};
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
  master_.reset();  // the hang-up is the point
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
          const bool moreOutput = master_.valid() && drainInto(master_, &output_);
          const bool moreErrors = errors_.valid() && drainInto(errors_, &errorText_);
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

std::optional<termios> PtyProcess::modes() const {
  termios now{};
  if (!master_.valid() || ::tcgetattr(master_.get(), &now) != 0) return std::nullopt;
  return now;
}

void PtyProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) (void)::kill(pid_, sig);  // a child that just ended shows in waitExit
}

ServerProcess::ServerProcess() : ServerProcess(std::vector<std::string>{QZ_SERVER_BIN}) {}

ServerProcess ServerProcess::after(const std::string& shellCommand) {
  // "$0" is the server program, passed as the script's first operand.
  return ServerProcess({"/bin/sh", "-c", shellCommand + " && exec \"$0\"", QZ_SERVER_BIN});
}

ServerProcess ServerProcess::onOneTerminal() {
  return ServerProcess({QZ_SERVER_BIN}, Options{.mergeStderr = true});
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, Options options)
    : PtyProcess(argv, std::move(options)) {
  if (!waitForOutput("[SERVER] Servidor Iniciado!")) {
    ADD_FAILURE() << "the server did not start; output: " << output() << " errors: " << errors();
  }
}

// ---------------------------------------------------------------- RawClient

int makeAndHoldOwnFifo(int* held) {
  char name[32] = "QZcliente_";
  char digits[16];
  int count = 0;
  for (auto pid = static_cast<unsigned>(::getpid()); pid > 0 || count == 0; pid /= 10) {
    digits[count++] = static_cast<char>('0' + pid % 10);
  }
  size_t at = std::strlen(name);
  while (count > 0) name[at++] = digits[--count];
  name[at] = '\0';
  if (::mkfifo(name, 0600) != 0) return errno;
  *held = ::open(name, O_PATH | O_CLOEXEC);
  return *held < 0 ? errno : 0;
}

RawClient::RawClient(bool createFifo) {
  const pid_t parent = ::getpid();
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  Fd readEnd(ready[0]), writeEnd(ready[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    dieWithParent(parent);
    int held = -1;
    const int error = createFifo ? makeAndHoldOwnFifo(&held) : 0;
    (void)!::write(writeEnd.get(), &error, sizeof error);  // a parent that has gone ends us
    // Every descriptor but the FIFO's.
    if (held < 0) {
      closeInheritedFds();
    } else {
      (void)::syscall(SYS_close_range, 3U, static_cast<unsigned>(held) - 1, 0U);
      (void)::syscall(SYS_close_range, static_cast<unsigned>(held) + 1, ~0U, 0U);
    }
    for (;;) ::pause();
  }
  writeEnd.reset();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  fifo_ = clientFifoName(pid_);
  int error = 0;
  if (readSome(readEnd.get(), &error, sizeof error) != sizeof error) {
    ADD_FAILURE() << "the child for " << fifo_ << " did not start";
  } else if (error != 0) {
    ADD_FAILURE() << "mkfifo(" << fifo_ << "): " << std::strerror(error);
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

bool RawClient::killLeavingZombie() {
  if (pid_ <= 0 || reaped_) return false;
  (void)::kill(pid_, SIGKILL);
  return waitUntil([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  });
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
  const Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    ADD_FAILURE() << "open(" << SERVER_FIFO << "): " << std::strerror(errno);
    return;
  }
  // A server that is busy or stopped leaves the FIFO full for a while: the
  // write waits for room, as a blocking one would, but never for ever.
  const auto deadline = Clock::now() + 30s;
  while (!writeRecord(fd.get(), data, size)) {
    if (errno != EAGAIN || Clock::now() >= deadline) {
      ADD_FAILURE() << "write to " << SERVER_FIFO << ": " << std::strerror(errno);
      return;
    }
    pollfd room{fd.get(), POLLOUT, 0};
    (void)::poll(&room, 1, remainingMs(deadline));  // the next write tells
  }
}

void RawClient::send(const Request& request) { sendRaw(&request, sizeof request); }

void RawClient::send(std::string_view command, std::string_view text) {
  send(request(command, text));
}

Fd RawClient::openForAnswer() {
  Fd fd(::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) ADD_FAILURE() << "open(" << fifo_ << "): " << std::strerror(errno);
  return fd;
}

// Before any writer has come a non-blocking FIFO reads as empty, and poll
// waits; once a writer has written and closed, poll reports the hang-up.
std::optional<Reply> RawClient::receiveOn(const Fd& fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Reply reply{};
  size_t got = 0;
  bool hungUp = false;
  while (!hungUp && Clock::now() < deadline) {
    pollfd wait{fd.get(), POLLIN, 0};
    const int ready = ::poll(&wait, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    if (wait.revents & POLLIN) {
      char buf[sizeof(Reply) * 2];
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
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
  if (got != sizeof reply || !hungUp) return std::nullopt;
  return reply;
}

std::optional<Reply> RawClient::receive(std::chrono::milliseconds timeout) {
  const Fd fd = openForAnswer();
  if (!fd.valid()) return std::nullopt;
  return receiveOn(fd, timeout);
}

std::optional<Reply> RawClient::ask(std::string_view command, std::string_view text,
                                    std::chrono::milliseconds timeout) {
  const Fd fd = openForAnswer();
  if (!fd.valid()) return std::nullopt;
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

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(std::begin(a.c_cc), std::end(a.c_cc), b.c_cc) &&
         ::cfgetispeed(&a) == ::cfgetispeed(&b) && ::cfgetospeed(&a) == ::cfgetospeed(&b);
}

bool exists(const std::string& path) {
  struct stat st = {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool fifoHasReader(const std::string& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).valid();
}

size_t occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool blockedIn(pid_t pid, SystemCall call, int fd) {
  // The numbers come from this build's own <sys/syscall.h>, so they are the
  // ones of the architecture that the programs under test run on.
  static constexpr long kOpen[] = {
#ifdef SYS_open
      SYS_open,
#endif
      SYS_openat,
#ifdef SYS_openat2
      SYS_openat2,
#endif
  };
  static constexpr long kWrite[] = {SYS_write, SYS_writev, SYS_pwrite64};
  static constexpr long kPoll[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
      SYS_ppoll,
#ifdef SYS_ppoll_time64
      SYS_ppoll_time64,
#endif
  };
  // "NR ARG1 ARG2 ... SP PC" while in a system call (NR decimal, the rest in
  // hex); "-1 SP PC" when blocked outside of one; "running" otherwise.
  const auto line = readFile("/proc/" + std::to_string(pid) + "/syscall");
  if (!line) return false;
  std::istringstream fields(*line);
  long number = -1;
  std::string first;
  if (!(fields >> number >> first)) return false;
  const auto has = [number](const auto& numbers) {
    return std::find(std::begin(numbers), std::end(numbers), number) != std::end(numbers);
  };
  if (call == SystemCall::Open) return has(kOpen);
  if (call == SystemCall::Poll) return has(kPoll);
  if (!has(kWrite)) return false;
  return fd < 0 || std::stoull(first, nullptr, 16) == static_cast<unsigned long long>(fd);
}
