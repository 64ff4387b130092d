// Wake-ups from signal handlers. A handler records what happened in a flag of
// its own and calls pokeSignalPipe(); the main loop polls signalPipeFd() next
// to its other descriptors, so a signal that arrives just before the loop
// starts to wait is never missed.
#pragma once

/// Creates the pipe (close-on-exec, non-blocking). Call it once, before any
/// handler that pokes it is installed. Returns false with errno set.
bool openSignalPipe();

/// The reading end, to poll for POLLIN.
int signalPipeFd();

/// Async-signal-safe: writes one byte into the pipe and keeps errno.
void pokeSignalPipe() noexcept;

/// Reads away every pending wake-up byte.
void drainSignalPipe();

/// Installs `handler` for `sig`. Without `restart` (SA_RESTART) a blocking
/// call the signal interrupts returns EINTR; with it, calls such as a write
/// to a full terminal go on after the handler, while poll(2) still returns
/// EINTR. Returns false with errno set.
bool installHandler(int sig, void (*handler)(int), bool restart = false);
