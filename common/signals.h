// Signal dispositions, and signals read from a descriptor: the client's
// SignalFd is among the descriptors of its one wait. (The server's handlers
// write into an eventfd of their own instead: server/events.h.)
#pragma once

#include <signal.h>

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
