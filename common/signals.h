// Signal dispositions, and wake-ups from signal handlers.
//
// Every disposition a program sets goes through setDisposition. A handler
// records what happened in a flag of its own and calls pokeSignalPipe(); the
// main loop polls signalPipeFd() next to its other descriptors, so a signal
// that arrives just before the loop starts to wait is never missed.
#pragma once

/// Sets the disposition of `sig`: a handler, SIG_IGN or SIG_DFL. With
/// `restart` a blocking call that the handler interrupts goes on afterwards
/// (poll(2) still returns EINTR), without it the call returns EINTR.
/// Async-signal-safe, so a child may call it between fork and exec. Returns
/// false with errno set.
bool setDisposition(int sig, void (*action)(int), bool restart = false);

/// Creates the pipe (close-on-exec, non-blocking). Call it once, before any
/// handler that pokes it is installed. Returns false with errno set.
bool openSignalPipe();

/// The reading end, to poll for POLLIN.
int signalPipeFd();

/// Async-signal-safe: writes one byte into the pipe and keeps errno.
void pokeSignalPipe() noexcept;

/// Reads away every pending wake-up byte.
void drainSignalPipe();
