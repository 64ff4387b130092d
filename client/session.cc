#include "client/session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "common/diag.h"

namespace {

using Clock = std::chrono::steady_clock;

// Stops the process as Ctrl-Z would without the editor, until SIGCONT,
// whose own wake-up is dropped. In an orphaned process group it goes on.
void stopAsTold() {
  SignalFd::actNow(SIGTSTP);
  SignalFd::drop(SIGCONT);
}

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

// Rounded up, so that a wait never ends just short of its deadline.
int millisecondsUntil(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool Session::watchSignals(SignalFd& signals, bool edited) {
  // A write to a server FIFO that no server reads fails with EPIPE instead.
  const bool watched = setDisposition(SIGPIPE, SIG_IGN) &&
                       signals.watch({SIGUSR1, SIGINT, SIGTERM, SIGHUP, SIGCONT}) &&
                       (!edited || signals.watch({SIGTSTP, SIGWINCH}));
  if (!watched) diag("cannot set up signal handling: %s", errorText(errno).c_str());
  return watched;
}

Session::Session(SignalFd& signals, const ClientLimits& limits)
    : signals_(&signals),
      limits_(limits),
      input_(STDIN_FILENO),
      atTerminal_(::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {}

std::optional<Session> Session::start(SignalFd& signals, const ClientLimits& limits) {
  Fd server = openServerFifo();
  if (!server.valid()) return std::nullopt;
  Session session(signals, limits);
  session.server_ = std::move(server);
  const pid_t pid = ::getpid();
  putField(session.request_.fifo, clientFifoName(pid));
  session.request_.pid = pid;
  if (!session.own_.make(clientFifoName(pid))) return std::nullopt;
  return session;
}

void Session::editLines(std::vector<std::string> words) {
  editor_ = std::make_unique<LineEditor>(std::move(words), historyFileName());
}

void Session::discardTypedAhead() {
  // Only the terminal's foreground may flush its input (the background would
  // get SIGTTOU); a terminal that has hung up, or no terminal, has none.
  const int fd = input_.fd();
  if (::tcgetpgrp(fd) != ::getpgrp()) return;
  if (::tcflush(fd, TCIFLUSH) != 0) {
    diag("cannot discard the input typed ahead: %s", std::strerror(errno));
  }
}

Session::Event Session::wait(Want want, int timeoutMs) {
  (void)std::fflush(stdout);  // a prompt, say; a terminal that has gone takes nothing
  // The server FIFO is polled for no event: Linux reports POLLERR on the
  // writing end of a FIFO as soon as no process reads it.
  const pollfd wanted = want == Want::Line   ? pollfd{input_.fd(), POLLIN, 0}
                        : want == Want::Room ? pollfd{server_.get(), POLLOUT, 0}
                                             : pollfd{own_.fd(), POLLIN, 0};
  pollfd fds[] = {{signals_->fd(), POLLIN, 0}, {server_.get(), 0, 0}, wanted};
  const int n = ::poll(fds, std::size(fds), timeoutMs);
  if (n < 0 && errno != EINTR) {
    diag("poll: %s", std::strerror(errno));
    return Event::Failed;
  }
  if (n <= 0) return n == 0 ? Event::Timeout : Event::Signal;
  const bool signalled = fds[0].revents != 0;
  // A server that has gone may have sent SIGUSR1 as it went.
  if (signalled || fds[1].revents != 0) takeSignals();
  // Input goes before a signal that comes with it, which is acted on once
  // the input is handled; every other wait gives way to the signal.
  if (fds[2].revents != 0 && (want == Want::Line || !signalled)) return Event::Ready;
  return signalled || came_.closeapp ? Event::Signal : Event::ServerGone;
}

void Session::takeSignals() {
  while (const int sig = signals_->take()) {
    switch (sig) {
      case SIGUSR1:
        came_.closeapp = true;
        break;
      case SIGTSTP:
        came_.stop = true;
        break;
      case SIGCONT:
        came_.continued = true;
        break;
      case SIGWINCH:
        came_.resized = true;
        break;
      default:  // SIGINT, SIGTERM, SIGHUP
        came_.termination = sig;
        break;
    }
  }
}

std::optional<Outcome> Session::ending() const {
  if (came_.closeapp) return Outcome::Closeapp;
  if (came_.termination != 0) return Outcome::Terminated;
  return std::nullopt;
}

Input Session::readLine(const char* prompt, size_t max, LineEditor::Line kind) {
  if (const auto why = ending()) return {*why};
  return editor_ ? readEdited(prompt, max, kind) : readPlain(prompt, max);
}

Input Session::readPlain(const char* prompt, size_t max) {
  came_.continued = false;
  std::fputs(prompt, stdout);
  for (;;) {
    if (auto line = input_.next(max)) return inputOf(std::move(*line));
    if (const auto why = ending()) return interrupted(*why);
    if (std::exchange(came_.continued, false)) std::fputs(prompt, stdout);
    switch (wait(Want::Line)) {
      case Event::Ready:
        if (input_.fill() == LineReader::Fill::End && input_.error() != 0 &&
            input_.error() != EIO) {
          diag("read standard input: %s", std::strerror(input_.error()));
        }
        break;
      case Event::ServerGone:
        return interrupted(Outcome::ServerGone);
      case Event::Failed:
        return {Outcome::Failed};
      case Event::Signal:
      case Event::Timeout:
        break;
    }
  }
}

Input Session::readEdited(const char* prompt, size_t max, LineEditor::Line kind) {
  actOnStops();
  if (std::exchange(came_.resized, false)) editor_->resize();
  editor_->begin(prompt, kind);
  for (;;) {
    switch (wait(Want::Line)) {
      case Event::Ready:
        if (auto line = editor_->feed(max, [this] { return awaitKey(); })) {
          return inputOf(std::move(*line));
        }
        break;
      case Event::ServerGone:
        return interrupted(Outcome::ServerGone);
      case Event::Failed:
        return interrupted(Outcome::Failed);
      case Event::Signal:
      case Event::Timeout:
        break;
    }
    if (const auto why = ending()) return interrupted(*why);
    actOnStops();
  }
}

bool Session::awaitKey() {
  for (;;) {
    // A new size waits for the key's end.
    if (ending() || came_.stop || came_.continued) return false;
    switch (wait(Want::Line)) {
      case Event::Ready:
        return true;
      case Event::ServerGone:
      case Event::Failed:
        return false;
      case Event::Signal:
      case Event::Timeout:
        break;
    }
  }
}

void Session::actOnStops() {
  if (!editor_) return;
  const bool editing = editor_->editing();
  if (std::exchange(came_.stop, false)) {
    editor_->release();
    stopAsTold();
    came_.continued = false;
    editing ? editor_->retake() : editor_->hush();
  }
  // While the client was stopped, the shell may have set modes of its own.
  if (std::exchange(came_.continued, false)) {
    if (editing) editor_->release();
    editing ? editor_->retake() : editor_->hush();
  }
  if (editing && std::exchange(came_.resized, false)) editor_->resize();
}

Input Session::interrupted(Outcome why) {
  if (editor_) {
    editor_->abandon();
  } else if (atTerminal_) {
    std::fputc('\n', stdout);  // the prompt, and what was typed after it, keep their line
  }
  return {why};
}

Outcome Session::send(std::string_view command, std::optional<std::string_view> text, Room room) {
  putField(request_.command, command);
  if (text) putField(request_.text, *text);
  for (;;) {
    // A whole Request fits in PIPE_BUF: a non-blocking write takes all or nothing.
    if (writeRecord(server_.get(), &request_, sizeof request_)) return Outcome::Done;
    if (errno == EPIPE) {
      takeSignals();  // the server that sends SIGUSR1 closes its FIFO right after
      return came_.closeapp ? Outcome::Closeapp : Outcome::ServerGone;
    }
    if (errno != EAGAIN) {
      diag("write %s: %s", SERVER_FIFO, std::strerror(errno));
      return Outcome::Failed;
    }
    if (room == Room::NowOrNever) return Outcome::NoRoom;
    if (const Outcome waited = awaitRoom(); waited != Outcome::Done) return waited;
  }
}

Outcome Session::awaitRoom() {
  for (;;) {
    if (const auto why = ending()) return *why;
    actOnStops();
    switch (wait(Want::Room)) {
      case Event::Ready:
        return Outcome::Done;
      case Event::ServerGone:
        return Outcome::ServerGone;
      case Event::Failed:
        return Outcome::Failed;
      case Event::Signal:
      case Event::Timeout:
        break;
    }
  }
}

Answer Session::ask(std::string_view command, std::optional<std::string_view> text) {
  if (const Outcome sent = send(command, text); sent != Outcome::Done) return {sent};
  return awaitAnswer();
}

Answer Session::awaitAnswer() {
  std::optional<Clock::time_point> giveUpAt;  // once a termination signal has come
  Clock::time_point lookAt = Clock::now() + limits_.nameLookEvery;
  for (;;) {
    if (came_.closeapp) return {Outcome::Closeapp};
    if (!giveUpAt && came_.termination != 0) giveUpAt = Clock::now() + limits_.answerGrace;
    actOnStops();
    switch (
        wait(Want::Answer, millisecondsUntil(giveUpAt ? std::min(*giveUpAt, lookAt) : lookAt))) {
      case Event::Ready:
        if (const auto answer = takeAnswer()) return *answer;
        break;
      case Event::Timeout:
        if (giveUpAt && Clock::now() >= *giveUpAt) return {Outcome::Terminated};
        if (Clock::now() < lookAt) break;
        if (!own_.stillNamed()) return {Outcome::FifoGone};
        lookAt = Clock::now() + limits_.nameLookEvery;
        break;
      case Event::ServerGone:
        return {Outcome::ServerGone};
      case Event::Failed:
        return {Outcome::Failed};
      case Event::Signal:
        break;
    }
  }
}

std::optional<Answer> Session::takeAnswer() {
  // The server writes each answer with one write of at most PIPE_BUF bytes,
  // which a reader finds whole or not at all. What follows it in the FIFO is
  // no part of it, and must not wait there for the next answer.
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
