// The server's life, as its program runs it.
#pragma once

#include "server/limits.h"

/// Takes the signals, claims the server FIFO in the current directory,
/// serves clients until a "shutdown" request or a termination signal within
/// `limits`, signals the clients, and writes out the console. Returns the
/// exit status: 0 after an orderly shut-down, 1 when the server could not
/// start or serve, having said why. Call it once, from main, after the
/// standard descriptors are open.
int runServer(const Limits& limits);
