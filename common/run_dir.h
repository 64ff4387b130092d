// The run directory: the current directory, where every FIFO and file of the
// system lies.
#pragma once

/// Says on standard error when the current directory can be written by
/// users other than this process's own: its group or other write bit is set
/// (a 1777 /tmp among them), or it belongs to a user other than this
/// process's effective user and root. Such users can take the names of
/// client FIFOs or plant files there. A warning only: call it once at
/// start-up. Returns whether it warned.
bool warnIfDirectoryShared();
