// The client's life once its arguments are read: registration, the command
// loop, and each way that it ends.
#pragma once

#include "client/session.h"

struct ClientOptions {
  bool edit;  ///< lines are edited at a terminal that can (no --no-edit)
  ClientLimits limits;
};

/// Runs the client in the current directory and returns its exit status; a
/// termination signal before registration ends the process by that signal,
/// once its FIFO has gone. Descriptors 0 to 2 must be open
/// (openStandardDescriptors).
int runClient(const ClientOptions& options);
