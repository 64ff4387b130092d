// Signal dispositions, and wake-ups from signal handlers.
//
// Every disposition a program sets goes through setDisposition. A handler
// records what happened in a flag of its own and calls pokeSignalPipe(); the
// main loop polls signalPipeFd() next to its other descriptors, so a signal
// that arrives just before the loop starts to wait is never missed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

/// Sets the disposition of `sig`: a handler, SIG_IGN or SIG_DFL. With
/// `restart` a blocking call that the handler interrupts goes on afterwards
/// (poll(2) still returns EINTR), without it the call returns EINTR.
/// Async-signal-safe, so a child may call it between fork and exec. Returns
/// false with errno set.
bool setDisposition(int sig, void (*action)(int), bool restart = false);
/// The same for a handler that is told about the signal (SA_SIGINFO): its
/// sender's pid, for one.
bool setDisposition(int sig, void (*action)(int, siginfo_t*, void*), bool restart = false);

/// Creates the pipe (close-on-exec, non-blocking). Call it once, before any
/// handler that pokes it is installed. Returns false with errno set.
bool openSignalPipe();

/// The reading end, to poll for POLLIN.
int signalPipeFd();

/// Async-signal-safe: writes one byte into the pipe and keeps errno.
void pokeSignalPipe() noexcept;

/// Reads away every pending wake-up byte.
void drainSignalPipe();

/// Blocks `signals` for as long as it lives, then restores the mask from
/// before. Their handlers then run only inside poll(), which lets them in
/// while it waits, as ppoll(2) does: a flag that such a handler sets and the
/// caller checks before poll() is never missed.
class HeldSignals {
 public:
  explicit HeldSignals(std::initializer_list<int> signals);
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  /// ppoll(2) on `fds` for at most `timeout` (none: no limit), with the
  /// signals let in; -1 with errno EINTR when a handler ran.
  int poll(pollfd* fds, nfds_t count, const timespec* timeout) const;

 private:
  sigset_t before_{};
};
