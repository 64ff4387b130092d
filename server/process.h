// Telling a client process apart from any later process that takes its pid,
// and signalling it only while it is that process and of the user it was.
// Built on pidfds (Linux 5.3) and /proc, as Linux 6.1 and 6.12 both give them.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/fd.h"

/// What the server records of a process that registers.
struct ProcessMark {
  int32_t pid = 0;
  uint32_t uid = 0;    ///< its real uid then
  uint64_t start = 0;  ///< when it started, in clock ticks since boot
};

/// What a look at a pid found. A zombie (exited, not yet reaped) has Ended.
enum class Look {
  Process,   ///< a process, still the one looked for where there was one
  Ended,     ///< no live process has the pid (any more)
  Replaced,  ///< the pid now names a later process than the one looked for
  Thread,    ///< the pid now names a thread, not a process
  Failed,    ///< the look itself failed; errno says why
};

/// A pidfd of the process that has `pid` (pidfd_open), or -1 with errno.
int openPidfd(int32_t pid);

/// Looks at the process that has `pid` now. On Process, `*mark` describes it
/// and `*pidfd` pins it: whatever later takes the pid, the pidfd names this
/// process or, once it has ended, none.
Look lookAt(int32_t pid, ProcessMark* mark, Fd* pidfd);

/// Whether process `mark` is still the one with its pid: the one question of
/// "is this still that process?". Through `held` when it is a pidfd of that
/// process, otherwise by a look afresh whose start time must match, the
/// pidfd of which is left in `*opened`. On Process, `*uid` is its real uid now.
Look lookAgain(const ProcessMark& mark, const Fd& held, uint32_t* uid, Fd* opened);

/// What signalIfSame() did.
enum class Signalled {
  Yes,        ///< the signal was sent
  Ended,      ///< the process has ended, and no process has its pid now
  Replaced,   ///< the process has ended, and its pid names a later process
  Thread,     ///< the process has ended, and its pid names a thread
  OtherUser,  ///< the process runs as another user now, `*uidNow`
  Failed,     ///< errno says why
};

/// Sends `sig` to process `mark`, through a pidfd, only while lookAgain finds
/// it and its real uid is still `mark.uid`.
Signalled signalIfSame(const ProcessMark& mark, const Fd& held, int sig, uint32_t* uidNow);

/// Whether a process holds a file open.
enum class Holding {
  Yes,     ///< one of its descriptors has the file open
  No,      ///< none has it now
  Ended,   ///< no process has the pid (any more)
  Failed,  ///< its descriptors could not be looked at; errno says why
};

/// Whether process `pid`, which `pidfd` names, holds the file of `device`
/// and `inode` open now, through any descriptor. A zombie holds none.
Holding holdsFile(int32_t pid, const Fd& pidfd, dev_t device, ino_t inode);

/// Whether process `pid` runs or waits only to run (state R or D), as it does
/// in an open of a FIFO that a writer's open has just let through. False for
/// any other state, and when it cannot be told.
bool mayBeOpening(int32_t pid);
