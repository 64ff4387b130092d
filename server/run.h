// The server's life, as its program runs it.
#pragma once

#include "server/limits.h"

/// Serves clients in the current directory until a "shutdown" request or a
/// termination signal, within `limits`; returns the exit status, 1 when the
/// server could not start or serve, having said why. Call it once, after
/// the standard descriptors are open.
int runServer(const Limits& limits);
