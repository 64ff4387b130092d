// Signal dispositions, and the two ways that the programs take signals.
//
// The client takes every signal that it acts on from a SignalFd, polled with
// its other descriptors: those signals are blocked, and no handler of its runs.
// The server catches its signals with handlers that set flags, and lets them
// in only while it waits, in HeldSignals::poll.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

#include "common/fd.h"

/// Sets the disposition of `sig`: a handler, SIG_IGN or SIG_DFL. With
/// `restart` a blocking call that the handler interrupts goes on afterwards
/// (poll(2) still returns EINTR). Async-signal-safe. False with errno set.
bool setDisposition(int sig, void (*action)(int), bool restart = false);
/// The same for a handler that is told about the signal (SA_SIGINFO).
bool setDisposition(int sig, void (*action)(int, siginfo_t*, void*), bool restart = false);

/// Signals as a descriptor (signalfd(2)): a watched signal is blocked for
/// the rest of the process's life, and waits in fd() until take() reads it.
class SignalFd {
 public:
  /// Watches `signals` too, with their default dispositions (one ignored by
  /// whoever started the program is heard all the same). False with errno set.
  bool watch(std::initializer_list<int> signals);
  /// The descriptor to poll for POLLIN; -1 until watch().
  int fd() const { return fd_.get(); }
  /// The next signal that has come, or 0 when none waits.
  int take();
  /// Drops `sig` if it waits, and no other signal.
  static void drop(int sig);
  /// Raises `sig` and lets it in at once, so that its default action (a
  /// stop, or the end of the process) happens now; back when the process
  /// goes on.
  static void actNow(int sig);

 private:
  Fd fd_;
  sigset_t watched_{};
};

/// Blocks `signals` for as long as it lives, then restores the mask from
/// before; poll() lets them in only while it waits, as ppoll(2) does.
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
