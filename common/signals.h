// Signal dispositions, and the two ways that the programs take signals: the
// client reads them from a SignalFd among its other descriptors; the server's
// handlers set flags, and its signals come in only in HeldSignals::poll.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

#include <initializer_list>

#include "common/fd.h"

/// Sets the disposition of `sig`: a handler, SIG_IGN or SIG_DFL; with `restart`,
/// SA_RESTART (poll(2) still fails with EINTR). Async-signal-safe. False with errno.
bool setDisposition(int sig, void (*action)(int), bool restart = false);
/// The same for a handler that is told about the signal (SA_SIGINFO).
bool setDisposition(int sig, void (*action)(int, siginfo_t*, void*), bool restart = false);

/// Signals as a descriptor (signalfd(2)): a watched signal stays blocked for
/// good, and waits in fd() until take() reads it.
class SignalFd {
 public:
  /// Watches `signals` too, set to SIG_DFL so that one ignored by whoever started
  /// us is heard all the same. False with errno set.
  bool watch(std::initializer_list<int> signals);
  /// The descriptor to poll for POLLIN; -1 until watch().
  int fd() const { return fd_.get(); }
  /// The next signal that has come, or 0 when none waits.
  int take();
  /// Drops `sig` if it waits, and no other signal.
  static void drop(int sig);
  /// Raises `sig` and lets it in at once, so that its default action (a stop,
  /// or the end) happens now; returns when the process goes on.
  static void actNow(int sig);

 private:
  Fd fd_;
  sigset_t watched_{};
};

/// Blocks `signals` until it ends, then restores the mask; poll() lets them in.
class HeldSignals {
 public:
  explicit HeldSignals(std::initializer_list<int> signals);
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

  /// ppoll(2) with the signals let in, for at most `timeout` (null: no limit);
  /// -1 with errno EINTR when a handler ran.
  int poll(pollfd* fds, nfds_t count, const timespec* timeout) const;

 private:
  sigset_t before_{};
};
