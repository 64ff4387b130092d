#include "client/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

// How often a wait for an answer that has not come looks whether the server
// can still find this client's FIFO: once its name has gone (with its
// directory, say), no answer can ever come.
constexpr std::chrono::milliseconds kNameLookEvery{1000};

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

// SIGTSTP (Ctrl-Z) where lines are edited: the editor gives the terminal
// back before the client stops.
void onSuspend(int) {
  suspendRequested = 1;
  pokeSignalPipe();
}

// SIGWINCH where lines are edited.
void onResize(int) {
  resized = 1;
  pokeSignalPipe();
}

bool installSignals() {
  // A write to a server FIFO that no server reads then fails with EPIPE.
  // The handlers restart the call they land in, so that a write to a full
  // terminal goes on instead of losing the output stdio had buffered for it;
  // poll, where the client waits, returns EINTR all the same, and the signal
  // pipe wakes it in any case.
  constexpr bool kRestart = true;
  return setDisposition(SIGPIPE, SIG_IGN) && openSignalPipe() &&
         setDisposition(SIGUSR1, closeapp, kRestart) && setDisposition(SIGINT, onStop, kRestart) &&
         setDisposition(SIGTERM, onStop, kRestart) && setDisposition(SIGHUP, onStop, kRestart) &&
         setDisposition(SIGCONT, onContinue, kRestart);
}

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
  (void)setDisposition(SIGTSTP, onSuspend, true);
}

// Whether a signal that has come ends libedit's wait for the rest of a key:
// all but a new size of the terminal, which the editor takes afterwards.
bool cutsAKey() {
  return closeappRequested != 0 || stopReceived != 0 || suspendRequested != 0 || continued != 0;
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

// strerror(error), and for a lack of descriptors how many this process may
// have: the limit is what to mend.
std::string reason(int error) {
  std::string text = std::strerror(error);
  rlimit limit{};
  if (error == EMFILE && ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    text += " (the limit is " + std::to_string(limit.rlim_cur) + ": ulimit -n)";
  }
  return text;
}

void sayNotOurs(const struct stat& st) {
  diag("%s belongs to uid %u, and this client runs as uid %u", SERVER_FIFO,
       static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
  std::fputs(kOtherUser, stdout);
}

// Says why the server FIFO could not be opened, after `error` from open.
// What stands at its name picks the words only: the client ends either way.
void refuseServerFifo(int error) {
  if (error == ENOENT) {
    std::fputs(kNoServer, stdout);
    return;
  }
  if (error == EMFILE || error == ENFILE) {  // the server may well run
    diag("cannot open %s: %s", SERVER_FIFO, reason(error).c_str());
    return;
  }
  struct stat st {};
  const bool seen = ::lstat(SERVER_FIFO, &st) == 0;
  if (seen && !S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a FIFO", SERVER_FIFO, fileKind(st.st_mode, Language::English));
    std::fputs(kNoServer, stdout);
  } else if (seen && st.st_uid != ::geteuid()) {
    sayNotOurs(st);
  } else if (error == ENXIO) {  // a FIFO that no server reads
    std::fputs(kNoServer, stdout);
  } else {
    diag("cannot open %s: %s", SERVER_FIFO, std::strerror(error));
    std::fputs(error == EACCES || error == EPERM ? kOtherUser : kNoServer, stdout);
  }
}

// The server FIFO open for writing, or nothing after saying why not. The
// server registers only processes of its own user, and could not even
// answer a client of another user through the client's FIFO, whose
// permission bits let only its owner in: such a client would wait for ever.
// Another user could also read what is written into a FIFO of theirs. The
// owner and the kind are those of the file opened, which no later change of
// the name can swap.
Fd openServerFifo() {
  // Non-blocking, so that a FIFO left behind by a server that has ended (no
  // reader) is told at once instead of waited on for ever. It stays so: a
  // request that finds the FIFO full waits for room in poll, where signals
  // end the wait too.
  Fd fd(::open(SERVER_FIFO, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    refuseServerFifo(errno);
    return fd;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    diag("cannot look at %s: %s", SERVER_FIFO, std::strerror(errno));
    std::fputs(kNoServer, stdout);
    return Fd();
  }
  if (!S_ISFIFO(st.st_mode)) {
    diag("%s is %s, not a FIFO", SERVER_FIFO, fileKind(st.st_mode, Language::English));
    std::fputs(kNoServer, stdout);
    return Fd();
  }
  if (st.st_uid != ::geteuid()) {
    sayNotOurs(st);
    return Fd();
  }
  return fd;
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
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  for (long left = capacity > 0 ? capacity : 65536; left > 0;) {
    const ssize_t n = readSome(fd, scratch, sizeof scratch);
    if (n <= 0) return;  // EAGAIN: the FIFO is empty
    left -= n;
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
  Fd server = openServerFifo();
  if (!server.valid()) return std::nullopt;
  if (!installSignals()) {
    diag("cannot set up signal handling: %s", reason(errno).c_str());
    return std::nullopt;
  }
  Session session;
  session.server_ = std::move(server);
  const pid_t pid = ::getpid();
  putField(session.request_.fifo, clientFifoName(pid));
  session.request_.pid = pid;
  if (!session.own_.make(clientFifoName(pid))) return std::nullopt;
  return session;
}

Session::OwnFifo::OwnFifo(OwnFifo&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      dev_(other.dev_),
      ino_(other.ino_),
      ours_(std::exchange(other.ours_, false)) {}

Session::OwnFifo::~OwnFifo() {
  // A name that now stands for another file is not ours to remove.
  if (!ours_ || !stillNamed()) return;
  if (::unlink(name_.c_str()) != 0 && errno != ENOENT) {
    diag("cannot remove %s: %s", name_.c_str(), std::strerror(errno));
  }
}

bool Session::OwnFifo::make(std::string name) {
  name_ = std::move(name);
  const bool made = ::mkfifo(name_.c_str(), kFifoMode) == 0;
  if (!made && errno != EEXIST) {
    diag("cannot create %s: %s", name_.c_str(), reason(errno).c_str());
    return false;
  }
  // For reading and writing (Linux allows that of a FIFO), so that the open
  // waits for no writer and the server's open for each answer finds a
  // reader at once; and with a writer of its own, the FIFO never reads as
  // ended, so that the wait for an answer depends on no end of file, which
  // Linux does not report to a reader that came after the last writer had
  // gone. A stranger that opens and closes the FIFO goes unseen.
  Fd opened(::open(name_.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!opened.valid()) {
    const int error = errno;
    refuse(error);
    // The FIFO just made, if the name still stands for one of this user's.
    struct stat st {};
    if (made && ::lstat(name_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      (void)::unlink(name_.c_str());  // the client is ending; nothing more to do if this fails
    }
    return false;
  }
  return take(std::move(opened));
}

void Session::OwnFifo::refuse(int error) const {
  const char* path = name_.c_str();
  // What stands at the name picks the words only: the client ends either way.
  struct stat st {};
  const bool seen = ::lstat(path, &st) == 0;
  if (seen && !S_ISFIFO(st.st_mode)) {
    std::printf("[ERROR] %s ja existe e e %s, nao um FIFO! A sair...\n", path,
                fileKind(st.st_mode, Language::Portuguese));
  } else if (seen && st.st_uid != ::geteuid()) {
    diag("%s is a FIFO of uid %u, not of this client's uid %u", path,
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    std::printf("[ERROR] %s ja existe e pertence a outro utilizador! A sair...\n", path);
  } else {
    diag("cannot open %s: %s", path, reason(error).c_str());
  }
}

bool Session::OwnFifo::take(Fd opened) {
  const char* path = name_.c_str();
  struct stat st {};
  if (::fstat(opened.get(), &st) != 0) {
    diag("cannot look at %s: %s", path, std::strerror(errno));
    return false;
  }
  // Any other file of that name is not ours to touch.
  if (!S_ISFIFO(st.st_mode)) {
    std::printf("[ERROR] %s ja existe e e %s, nao um FIFO! A sair...\n", path,
                fileKind(st.st_mode, Language::Portuguese));
    return false;
  }
  // Another user's FIFO: that user may hold it open, to put forged answers
  // in it and take the server's.
  if (st.st_uid != ::geteuid()) {
    diag("%s is a FIFO of uid %u, not of this client's uid %u", path,
         static_cast<unsigned>(st.st_uid), static_cast<unsigned>(::geteuid()));
    std::printf("[ERROR] %s ja existe e pertence a outro utilizador! A sair...\n", path);
    return false;
  }
  // A FIFO left by an earlier process of this user with this pid is ours
  // to use, closed to others as every FIFO of the system is.
  if ((st.st_mode & 07777) != kFifoMode && ::fchmod(opened.get(), kFifoMode) != 0) {
    diag("cannot chmod %s: %s", path, std::strerror(errno));
    return false;
  }
  fd_ = std::move(opened);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  ours_ = true;
  return true;
}

bool Session::OwnFifo::stillNamed() const {
  struct stat st {};
  return ::lstat(name_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

int Session::stopSignal() const { return stopReceived; }

void Session::editLines(std::vector<std::string> words) {
  editor_ = std::make_unique<LineEditor>(std::move(words), historyFileName());
  // Setting a disposition cannot fail for these signals.
  (void)setDisposition(SIGTSTP, onSuspend, true);
  (void)setDisposition(SIGWINCH, onResize, true);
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

Input Session::readLine(const char* prompt, size_t max, LineEditor::Line kind) {
  if (const auto why = signalled(true)) return {*why};
  if (editor_) return readEdited(prompt, max, kind);
  continued = 0;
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

Input Session::readEdited(const char* prompt, size_t max, LineEditor::Line kind) {
  // A stop or a new size that came between two prompts.
  actOnStops();
  if (taken(resized)) editor_->resize();
  editor_->begin(prompt, kind);
  for (;;) {
    switch (pollOnce(STDIN_FILENO, POLLIN, -1)) {
      case Wake::Ready: {
        // libedit reads the rest of a key (an escape sequence, a search)
        // where it is: the signals reach it only while it waits there, and
        // a signal that ends the wait, or the server's end, cuts the key
        // short. The signal pipe has been poked, and the next wait acts.
        const HeldSignals held({SIGUSR1, SIGINT, SIGTERM, SIGHUP, SIGCONT, SIGTSTP, SIGWINCH});
        if (auto line = editor_->feed(max, {&held, server_.get(), cutsAKey})) {
          return inputOf(std::move(*line));
        }
        break;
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

void Session::actOnStops() {
  if (!editor_) return;
  if (taken(suspendRequested)) {
    editor_->release();
    stopAsTold();
    continued = 0;  // the stop's own SIGCONT
    editor_->hush();
  }
  // While the client was stopped, the shell may have set modes of its own.
  if (taken(continued)) editor_->hush();
}

Input Session::interrupted(Outcome why) {
  if (editor_) {
    editor_->abandon();
  } else if (atTerminal_) {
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
        actOnStops();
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
  // The FIFO has been open for reading since start-up, so the server's open
  // for the answer finds a reader at once.
  if (const Outcome sent = send(command, text); sent != Outcome::Done) return {sent};
  return awaitAnswer();
}

Answer Session::awaitAnswer() {
  std::optional<Clock::time_point> giveUpAt;  // set once a stop signal has come
  Clock::time_point lookAt = Clock::now() + kNameLookEvery;
  for (;;) {
    if (!giveUpAt && stopReceived != 0) giveUpAt = Clock::now() + kAnswerGrace;
    const Clock::time_point until = giveUpAt ? std::min(*giveUpAt, lookAt) : lookAt;
    switch (pollOnce(own_.fd(), POLLIN, millisecondsUntil(until))) {
      case Wake::Ready:
        if (const auto answer = takeAnswer()) return *answer;
        break;
      case Wake::Signal:
        if (const auto why = signalled(false)) return {*why};
        actOnStops();
        break;
      case Wake::Timeout:
        if (giveUpAt && Clock::now() >= *giveUpAt) return {Outcome::Stopped};
        if (Clock::now() >= lookAt) {
          if (!own_.stillNamed()) return {Outcome::FifoGone};
          lookAt = Clock::now() + kNameLookEvery;
        }
        break;
      case Wake::ServerGone:
        return {Outcome::ServerGone};
      case Wake::Failed:
        return {Outcome::Failed};
    }
  }
}

std::optional<Answer> Session::takeAnswer() {
  // The server writes each answer with one write of at most PIPE_BUF
  // bytes, which a reader finds whole or not at all: what one read takes is
  // all of the answer that will ever come. The read takes what follows it
  // too, which is no part of it and must not wait in the FIFO for the next
  // answer; a read that fills the buffer may have left more.
  unsigned char bytes[PIPE_BUF];
  const ssize_t n = readSome(own_.fd(), bytes, sizeof bytes);
  if (n < 0 && errno == EAGAIN) return std::nullopt;
  if (n < 0) {
    diag("read %s: %s", own_.name().c_str(), std::strerror(errno));
    return Answer{Outcome::Failed};
  }
  if (static_cast<size_t>(n) == sizeof bytes) discardQueued(own_.fd());
  if (static_cast<size_t>(n) < sizeof(Reply)) return Answer{Outcome::Done};
  Reply reply;
  std::memcpy(&reply, bytes, sizeof reply);
  return Answer{Outcome::Done, reply};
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
