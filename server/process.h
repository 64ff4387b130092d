// Telling a client process apart from any later process that takes its pid,
// and signalling it only while it is that process and of the user it was.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/fd.h"

/// What the server records of a process that registers: its pid, its real
/// uid at that time, and a key that no other process is given while the
/// system runs.
struct ProcessMark {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint64_t key = 0;
};

/// What the running kernel offers for looking at processes.
struct Kernel {
  /// pidfd_open works (Linux 5.3, unless a seccomp filter refuses it).
  /// Without it every look goes through /proc, and signals go by pid.
  bool pidfdOpen = false;
  /// Pidfds live in pidfs, where the inode number names one process for the
  /// whole life of the system (Linux 6.9); without it the key is the start
  /// time in /proc/<pid>/stat, in clock ticks, which cannot tell a process
  /// from one that took its pid within the tick in which it started.
  bool pidfs = false;
  /// PIDFD_GET_INFO gives a pidfd's uids in one call (Linux 6.13); without it
  /// they come from /proc/<pid>/status.
  bool pidfdInfo = false;
};

/// What this kernel offers, asked of a pidfd of the caller's own: once, at
/// start-up, so that every key of a run is of one kind. When that pidfd
/// cannot be had for want of a descriptor, pidfds with /proc for the rest,
/// which every kernel that has pidfds serves.
Kernel detectKernel();

/// What a look at a pid found. A process that has exited and waits for its
/// parent to reap it (a zombie) has Ended, though its pid is still taken.
enum class Look {
  Process,   ///< a process, still the one looked for where there was one
  Ended,     ///< no live process has the pid (any more)
  Replaced,  ///< the pid now names a later process than the one looked for
  Thread,    ///< the pid now names a thread, not a process
  Failed,    ///< the look itself failed; errno says why
};

/// Looks at the process that has `pid` now. On Process, `*mark` describes it
/// and, where the kernel has pidfds, `*pidfd` pins it: whatever later takes
/// the pid, the pidfd names this process or, once it has ended, none.
Look lookAt(int32_t pid, ProcessMark* mark, Fd* pidfd, const Kernel& kernel);

/// Looks at whether process `mark` still has its pid, through `held` when it
/// is a pidfd that pins it (one system call where PIDFD_GET_INFO is), or else
/// by looking at the pid afresh and comparing keys. On Process, `*uid` is its
/// real uid now, and a pidfd opened for the look is left in `*opened`.
Look lookAgain(const ProcessMark& mark, const Fd& held, uint32_t* uid, Fd* opened,
               const Kernel& kernel);

/// What signalIfSame() did.
enum class Signalled {
  Yes,        ///< the signal was sent
  Ended,      ///< the process has ended, and no process has its pid now
  Replaced,   ///< the process has ended, and its pid names a later process
  Thread,     ///< the process has ended, and its pid names a thread
  OtherUser,  ///< the process runs as another user now, `*uidNow`
  Failed,     ///< errno says why
};

/// Sends `sig` to process `mark` only while it still has its pid and its
/// real uid is still `mark.uid`. The sending goes through a pidfd (`held`,
/// or one opened for the check), so a process that takes the pid in between
/// is never signalled; without pidfds it goes by pid right after the check.
/// When the process has ended, what its pid names now is told, even where
/// `held` saw it end.
Signalled signalIfSame(const ProcessMark& mark, const Fd& held, int sig, uint32_t* uidNow,
                       const Kernel& kernel);

/// Whether a process holds a file open.
enum class Holding {
  Yes,     ///< one of its descriptors has the file open
  No,      ///< none has it now
  Ended,   ///< no process has the pid (any more)
  Failed,  ///< its descriptors could not be looked at; errno says why
};

/// Whether process `pid` holds the file of `device` and `inode` open now,
/// through any descriptor of it that /proc/<pid>/fd shows; `pidfd`, when
/// valid, names that process and lets its first descriptors be looked at
/// faster. A zombie holds none.
Holding holdsFile(int32_t pid, const Fd& pidfd, dev_t device, ino_t inode);

/// Whether process `pid` runs, waits only for a processor or sleeps without
/// taking signals (state R or D): whether it may be in the middle of a
/// system call that is about to give it a descriptor, as the reader of a
/// FIFO is from the moment a writer's open lets its own open through until
/// it returns. False for any other state, and when it cannot be told.
bool mayBeOpening(int32_t pid);
