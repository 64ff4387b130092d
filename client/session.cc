#include "client/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/diag.h"
#include "common/file_kind.h"
#include "common/signals.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kNoServer[] = "[ERROR] O servidor nao esta em execucao!\n";
constexpr char kOtherUser[] = "[ERROR] O servidor pertence a outro utilizador!\n";

// How long an answer already due is still waited for after a stop signal: a
// "register" that the server has taken should end as "sair" does, not with
// the user left behind, but a server that never answers must not hold the
// client.
constexpr std::chrono::milliseconds kAnswerGrace{2000};

// Set by the handlers; the waits look at them after the signal pipe wakes them.
volatile sig_atomic_t closeappRequested = 0;
volatile sig_atomic_t stopReceived = 0;
volatile sig_atomic_t continued = 0;
volatile sig_atomic_t suspendRequested = 0;
volatile sig_atomic_t resized = 0;

// SIGUSR1: the server is shutting down and wants this client gone.
void closeapp(int) {
  closeappRequested = 1;
  pokeSignalPipe();
}

// SIGINT, SIGTERM, SIGHUP.
void onStop(int sig) {
  stopReceived = sig;
  pokeSignalPipe();
}

// SIGCONT: the client goes on after Ctrl-Z and "fg"; the prompt it waits at
// has scrolled away behind the shell's lines.
void onContinue(int) {
  continued = 1;
  pokeSignalPipe();
}

// SIGTSTP (Ctrl-Z) while a line is edited: the editor gives the terminal
// back before the client stops.
void onSuspend(int) {
  suspendRequested = 1;
  pokeSignalPipe();
}

// SIGWINCH while a line is edited.
void onResize(int) {
  resized = 1;
  pokeSignalPipe();
}

// The handlers of the signals that end a wait. With `restart`, the call
// they land in goes on afterwards.
bool setEndingSignals(bool restart) {
  return setDisposition(SIGUSR1, closeapp, restart) && setDisposition(SIGINT, onStop, restart) &&
         setDisposition(SIGTERM, onStop, restart) && setDisposition(SIGHUP, onStop, restart);
}

bool installSignals() {
  // A write to a server FIFO that no server reads then fails with EPIPE.
  // The handlers restart the call they land in, so that a write to a full
  // terminal goes on instead of losing the output stdio had buffered for it;
  // poll, where the client waits, returns EINTR all the same, and the signal
  // pipe wakes it in any case.
  constexpr bool kRestart = true;
  return setDisposition(SIGPIPE, SIG_IGN) && openSignalPipe() && setEndingSignals(kRestart) &&
         setDisposition(SIGCONT, onContinue, kRestart);
}

// Ctrl-Z and a new size of the terminal reach the wait while a line is
// edited, and only then: at any other time the terminal has the user's own
// modes, and Ctrl-Z stops the client at once. Setting a disposition cannot
// fail for these signals.
struct EditingSignals {
  EditingSignals() {
    suspendRequested = 0;
    resized = 0;
    // Ctrl-Z cuts short a key that libedit waits for the rest of.
    (void)setDisposition(SIGTSTP, onSuspend);
    (void)setDisposition(SIGWINCH, onResize, true);
  }
  ~EditingSignals() {
    (void)setDisposition(SIGTSTP, SIG_DFL);
    (void)setDisposition(SIGWINCH, SIG_DFL);
  }
  EditingSignals(const EditingSignals&) = delete;
  EditingSignals& operator=(const EditingSignals&) = delete;
};

// Whether a handler has set `flag` since it was last taken; clears it.
bool taken(volatile sig_atomic_t& flag) {
  if (flag == 0) return false;
  flag = 0;
  return true;
}

// Stops the process as Ctrl-Z would have without a handler, until SIGCONT.
// In an orphaned process group (no shell to continue it) the stop does not
// happen, and the client goes on at once.
void stopAsTold() {
  (void)setDisposition(SIGTSTP, SIG_DFL);
  (void)::raise(SIGTSTP);
  (void)setDisposition(SIGTSTP, onSuspend);
}

// The line that a LineReader or a LineEditor hands out, as the session's
// input.
Input inputOf(LineReader::Line line) {
  switch (line.kind) {
    case LineReader::Line::Kind::Text:
      return {Outcome::Done, std::move(line.text)};
    case LineReader::Line::Kind::TooLong:
      return {Outcome::Done, {}, true};
    case LineReader::Line::Kind::End:
      break;
  }
  return {Outcome::EndOfInput};
}

// Whether a server FIFO of this client's user is there, after saying why
// not. The server registers only processes of its own user, and could not
// even answer a client of another user through the client's FIFO, whose
// permission bits let only its owner in: such a client would wait for ever.
bool serverFifoIsOurs() {
  struct stat st {};
  if (::lstat(SERVER_FIFO, &st) != 0) {
    if (errno != ENOENT) diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    std::fputs(kNoServer, stdout);
    return false;
  }
  if (!S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a FIFO", SERVER_FIFO, fileKind(st.st_mode, Language::English));
    std::fputs(kNoServer, stdout);
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    diag("%s belongs to uid %u, and this client runs as uid %u", SERVER_FIFO,
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    std::fputs(kOtherUser, stdout);
    return false;
  }
  return true;
}

// What a signal that has come means for a wait: SIGUSR1 always ends it, a
// stop signal only when `takeStops`.
std::optional<Outcome> signalled(bool takeStops) {
  if (closeappRequested) return Outcome::Closeapp;
  if (takeStops && stopReceived != 0) return Outcome::Stopped;
  return std::nullopt;
}

// Reads away what the FIFO `fd` holds, and no more than it can hold: a
// writer that goes on writing cannot keep the client here.
void discardQueued(int fd) {
  char scratch[4096];
  ssize_t n = readSome(fd, scratch, sizeof scratch);
  if (n <= 0) return;  // EAGAIN: the FIFO is empty, as after every answer that came alone
  // Only then is its capacity asked for.
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  for (long left = (capacity > 0 ? capacity : 65536) - n; left > 0; left -= n) {
    n = readSome(fd, scratch, sizeof scratch);
    if (n <= 0) return;
  }
}

// Milliseconds from now to `when` for poll, rounded up so that a wait never
// ends just short of its deadline; 0 once it has passed.
int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

Session::Session()
    : input_(STDIN_FILENO),
      atTerminal_(::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {}

std::optional<Session> Session::start() {
  if (!serverFifoIsOurs()) return std::nullopt;
  if (!installSignals()) {
    diag("cannot set up signal handling: %s", std::strerror(errno));
    return std::nullopt;
  }
  Session session;
  const pid_t pid = ::getpid();
  putField(session.request_.fifo, clientFifoName(pid));
  session.request_.pid = pid;
  if (!session.own_.make(clientFifoName(pid)) || !session.openServerFifo()) return std::nullopt;
  return session;
}

Session::OwnFifo::OwnFifo(OwnFifo&& other) noexcept
    : name_(std::move(other.name_)), ours_(std::exchange(other.ours_, false)) {}

Session::OwnFifo::~OwnFifo() {
  if (ours_ && ::unlink(name_.c_str()) != 0 && errno != ENOENT) {
    diag("cannot remove %s: %s", name_.c_str(), std::strerror(errno));
  }
}

bool Session::OwnFifo::make(std::string name) {
  name_ = std::move(name);
  if (::mkfifo(name_.c_str(), kFifoMode) == 0) {
    ours_ = true;
    return true;
  }
  if (errno != EEXIST) {
    diag("cannot create %s: %s", name_.c_str(), std::strerror(errno));
    return false;
  }
  // A FIFO left by an earlier process of this user with this pid is ours
  // to use; any other file of that name is not ours to touch.
  struct stat st {};
  if (::lstat(name_.c_str(), &st) != 0) {
    diag("cannot look at %s: %s", name_.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISFIFO(st.st_mode)) {
    std::printf("[ERROR] %s ja existe e e %s, nao um FIFO! A sair...\n", name_.c_str(),
                fileKind(st.st_mode, Language::Portuguese));
    return false;
  }
  return takeOver(st);
}

bool Session::OwnFifo::takeOver(const struct stat& seen) {
  // Another user's FIFO: that user may hold it open, to put forged answers
  // in it and take the server's.
  const char* name = name_.c_str();
  if (seen.st_uid != ::geteuid()) {
    diag("%s is a FIFO of uid %u, not of this client's uid %u", name,
         static_cast<unsigned>(seen.st_uid), static_cast<unsigned>(::geteuid()));
    std::printf("[ERROR] %s ja existe e pertence a outro utilizador! A sair...\n", name);
    return false;
  }
  // Opened, so that what is closed to others is the very file looked at;
  // for reading and writing, so that the open waits for no writer.
  const Fd fd(::open(name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    diag("cannot open %s: %s", name, std::strerror(errno));
    return false;
  }
  if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino) {
    diag("%s was replaced while the client looked at it", name);
    return false;
  }
  if ((st.st_mode & 07777) != kFifoMode && ::fchmod(fd.get(), kFifoMode) != 0) {
    diag("cannot chmod %s: %s", name, std::strerror(errno));
    return false;
  }
  ours_ = true;
  return true;
}

bool Session::openServerFifo() {
  // Non-blocking, so that a FIFO left behind by a server that has ended (no
  // reader) is told at once instead of waited on for ever. It stays so: a
  // request that finds the FIFO full waits for room in poll, where signals
  // end the wait too.
  Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (error != ENXIO && error != ENOENT) {
      diag("cannot open %s: %s", SERVER_FIFO, std::strerror(error));
    }
    std::fputs(error == EACCES || error == EPERM ? kOtherUser : kNoServer, stdout);
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    diag("%s is not a FIFO", SERVER_FIFO);
    std::fputs(kNoServer, stdout);
    return false;
  }
  server_ = std::move(fd);
  return true;
}

int Session::stopSignal() const { return stopReceived; }

void Session::editLines(std::vector<std::string> words) {
  editor_ = std::make_unique<LineEditor>(std::move(words), historyFileName());
}

void Session::discardTypedAhead() {
  // Only a process in the terminal's foreground may flush its input; one in
  // the background would be stopped by SIGTTOU. A terminal that has hung up
  // has no foreground, and what is no terminal has none either.
  const int fd = input_.fd();
  if (::tcgetpgrp(fd) != ::getpgrp()) return;
  if (::tcflush(fd, TCIFLUSH) != 0) {
    diag("cannot discard the input typed ahead: %s", std::strerror(errno));
  }
}

Input Session::readLine(const char* prompt, size_t max, bool remember) {
  if (const auto why = signalled(true)) return {*why};
  continued = 0;
  if (editor_) return readEdited(prompt, max, remember);
  std::fputs(prompt, stdout);
  for (;;) {
    if (auto line = input_.next(max)) return inputOf(std::move(*line));
    switch (pollOnce(input_.fd(), POLLIN, -1)) {
      case Wake::Ready:
        if (input_.fill() == LineReader::Fill::End && input_.error() != 0 &&
            input_.error() != EIO) {
          diag("read standard input: %s", std::strerror(input_.error()));
        }
        break;
      case Wake::Signal:
        if (const auto why = signalled(true)) return interrupted(*why);
        if (continued) {
          continued = 0;
          std::fputs(prompt, stdout);
        }
        break;
      case Wake::ServerGone:
        return interrupted(Outcome::ServerGone);
      case Wake::Failed:
        return {Outcome::Failed};
      case Wake::Timeout:
        break;
    }
  }
}

Input Session::readEdited(const char* prompt, size_t max, bool remember) {
  const EditingSignals editingSignals;
  editor_->begin(prompt, remember);
  for (;;) {
    switch (pollOnce(STDIN_FILENO, POLLIN, -1)) {
      case Wake::Ready: {
        // libedit reads the rest of a key (an escape sequence, a search)
        // where it is: the signals that end the wait cut that read short.
        // A signal that came before they were set so is seen here.
        const bool cutShort = setEndingSignals(false);
        std::optional<LineReader::Line> line;
        if (!signalled(true)) line = editor_->feed(max);
        if (!cutShort || !setEndingSignals(true)) {
          diag("cannot set up signal handling: %s", std::strerror(errno));
          editor_->abandon();
          return {Outcome::Failed};
        }
        if (line) return inputOf(std::move(*line));
        break;  // a signal that cut the key short has poked the signal pipe
      }
      case Wake::Signal:
        if (const auto why = signalled(true)) return interrupted(*why);
        if (taken(suspendRequested)) {
          editor_->release();
          stopAsTold();
          continued = 0;  // the stop's own SIGCONT
          editor_->retake();
        }
        if (taken(continued)) {
          editor_->release();
          editor_->retake();
        }
        if (taken(resized)) editor_->resize();
        break;
      case Wake::ServerGone:
        return interrupted(Outcome::ServerGone);
      case Wake::Failed:
        return interrupted(Outcome::Failed);
      case Wake::Timeout:
        break;
    }
  }
}

Input Session::interrupted(Outcome why) {
  if (editor_) {
    editor_->abandon();
  } else if (atTerminal_ && (why == Outcome::Closeapp || why == Outcome::ServerGone)) {
    // The prompt, and what was typed after it, keep their line.
    std::fputc('\n', stdout);
  }
  return {why};
}

Outcome Session::send(std::string_view command, std::optional<std::string_view> text, Room room) {
  putField(request_.command, command);
  if (text) putField(request_.text, *text);
  for (;;) {
    // A whole Request fits in PIPE_BUF, so a non-blocking write takes all
    // of it or, with too little room, nothing.
    if (writeRecord(server_.get(), &request_, sizeof request_)) return Outcome::Done;
    // The server that sent SIGUSR1 closes its FIFO right after; the signal
    // comes first.
    if (errno == EPIPE) return closeappRequested ? Outcome::Closeapp : Outcome::ServerGone;
    if (errno != EAGAIN) {
      diag("write %s: %s", SERVER_FIFO, std::strerror(errno));
      return Outcome::Failed;
    }
    if (room == Room::NowOrNever) return Outcome::NoRoom;
    switch (pollOnce(server_.get(), POLLOUT, -1)) {
      case Wake::Signal:
        if (const auto why = signalled(true)) return *why;
        break;
      case Wake::ServerGone:
        return Outcome::ServerGone;
      case Wake::Failed:
        return Outcome::Failed;
      case Wake::Ready:
      case Wake::Timeout:
        break;
    }
  }
}

Answer Session::ask(std::string_view command, std::optional<std::string_view> text) {
  // The FIFO is open for reading before the request goes out, so the
  // server's open for the answer finds a reader at once.
  const Fd own = openOwnFifoForAnswer();
  if (!own.valid()) return {Outcome::Failed};
  if (const Outcome sent = send(command, text); sent != Outcome::Done) return {sent};
  return awaitAnswer(own);
}

Answer Session::awaitAnswer(const Fd& own) {
  std::optional<Clock::time_point> giveUpAt;  // set once a stop signal has come
  for (;;) {
    if (!giveUpAt && stopReceived != 0) giveUpAt = Clock::now() + kAnswerGrace;
    switch (pollOnce(own.get(), POLLIN, giveUpAt ? millisecondsUntil(*giveUpAt) : -1)) {
      case Wake::Ready:
        if (const auto answer = takeAnswer(own)) return *answer;
        break;
      case Wake::Signal:
        if (const auto why = signalled(false)) return {*why};
        break;
      case Wake::Timeout:
        return {Outcome::Stopped};
      case Wake::ServerGone:
        return {Outcome::ServerGone};
      case Wake::Failed:
        return {Outcome::Failed};
    }
  }
}

std::optional<Answer> Session::takeAnswer(const Fd& own) {
  // The server writes each answer with one write of at most PIPE_BUF
  // bytes, which a reader finds whole or not at all: what one read takes is
  // all of the answer that will ever come.
  unsigned char bytes[sizeof(Reply)];
  const ssize_t n = readSome(own.get(), bytes, sizeof bytes);
  if (n < 0 && errno == EAGAIN) return std::nullopt;
  if (n < 0) {
    diag("read %s: %s", own_.name().c_str(), std::strerror(errno));
    return Answer{Outcome::Failed};
  }
  // Bytes past one whole answer are no part of it, and must not wait in
  // the FIFO for the next one.
  discardQueued(own.get());
  if (static_cast<size_t>(n) != sizeof bytes) return Answer{Outcome::Done};
  Reply reply;
  std::memcpy(&reply, bytes, sizeof reply);
  return Answer{Outcome::Done, reply};
}

Fd Session::openOwnFifoForAnswer() {
  // For writing too (Linux allows that of a FIFO): with a writer of its
  // own, the FIFO never reads as ended, so that the wait for the answer
  // depends on no end of file. Linux does not report the end to a reader
  // that opened after the last writer had closed, and a wait for it could
  // last for ever; a stranger that opens and closes the FIFO goes unseen.
  const char* name = own_.name().c_str();
  Fd fd(::open(name, O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    diag("cannot open %s for the answer: %s", name, std::strerror(errno));
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
    diag("cannot open %s for the answer: not a FIFO", name);
    return Fd();
  }
  return fd;
}

Session::Wake Session::pollOnce(int fd, short events, int timeoutMs) {
  // What the user is to see before the wait (a prompt, say) goes out first.
  (void)std::fflush(stdout);  // a terminal that has gone takes nothing; the wait goes on
  // The server FIFO is polled for no event: Linux reports POLLERR on the
  // writing end of a FIFO as soon as no process reads it any more.
  pollfd waits[] = {{signalPipeFd(), POLLIN, 0}, {server_.get(), 0, 0}, {fd, events, 0}};
  const int n = ::poll(waits, 3, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return Wake::Signal;
    diag("poll: %s", std::strerror(errno));
    return Wake::Failed;
  }
  if (n == 0) return Wake::Timeout;
  if (waits[0].revents & POLLIN) {
    drainSignalPipe();
    return Wake::Signal;
  }
  if (waits[2].revents != 0) return Wake::Ready;
  // As in send: a server that sent SIGUSR1 closes its FIFO right after.
  if (waits[1].revents != 0) return closeappRequested ? Wake::Signal : Wake::ServerGone;
  return Wake::Signal;
}
