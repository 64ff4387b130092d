// The run directory: the current one, where every FIFO and file of the system lies.
#pragma once

/// Warns, once at start-up, when other users can write the current directory (a
/// group or other write bit, an owner but us and root): they could take client
/// FIFO names or plant files there. Returns whether it warned.
bool warnIfDirectoryShared();
