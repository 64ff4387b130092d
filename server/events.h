// The server's one way to wait: a poll over the descriptors that a wait is
// for, an eventfd that every signal's handler writes into, and the
// console's files while they keep text.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>

using Clock = std::chrono::steady_clock;

/// The termination signals shut the server down; SIGUSR1 and SIGUSR2 are
/// said and ignored; SIGCHLD wakes the wait for the checker.
inline constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD};

/// Opens the eventfd and installs the handlers, and ignores SIGPIPE, so that
/// a write to a reader that has gone fails with EPIPE. Call it once, before
/// anything else. False with errno set.
bool openSignalSource();

bool isTerminationSignal(int sig);  ///< SIGINT, SIGTERM or SIGHUP
int terminations();                 ///< how many have come
inline bool terminationRequested() { return terminations() > 0; }

/// The server FIFO's non-blocking writer, through which a termination or
/// user signal's handler wakes readWhenIdle; -1 for none.
void setIdleWaker(int fd);

enum class Woken {
  Ready,     ///< a descriptor waited for has its revents set
  Signal,    ///< a signal came: the caller looks again at what it waits for
  TimedOut,  ///< the deadline has passed
  Failed,    ///< poll failed, with errno
};

/// Waits for `fds` (negative descriptors are passed over), a signal or the
/// deadline, writing out the console's kept text meanwhile. With no `fds`,
/// it waits for the console: Ready once that keeps nothing.
Woken awaitAny(std::span<pollfd> fds, std::optional<Clock::time_point> deadline = std::nullopt);

/// The request loop's read when it has no request in hand, from `sleeper`,
/// the server FIFO opened blocking; it flushes the console first. -1 with
/// errno EINTR when a signal came first.
ssize_t readWhenIdle(int sleeper, std::span<char> room);

/// At the end: writes out what the console keeps, however long that takes,
/// unless a termination signal comes meanwhile, or two came before.
void awaitConsole();
