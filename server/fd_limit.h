// The limit on open descriptors: raised for the server, and given back to
// the programs that it starts.
#pragma once

/// Raises the soft limit on open descriptors to the hard limit, as daemons
/// do, so that many clients never leave the server short of them. Call it
/// once, first thing.
void raiseDescriptorLimit();

/// Puts the limit that the server was started with back for as long as it
/// lives, for a program that the server starts, which may take the raised
/// one as the number of descriptors to close or to watch.
class OriginalDescriptorLimit {
 public:
  OriginalDescriptorLimit();
  ~OriginalDescriptorLimit();
  OriginalDescriptorLimit(const OriginalDescriptorLimit&) = delete;
  OriginalDescriptorLimit& operator=(const OriginalDescriptorLimit&) = delete;

 private:
  bool lowered_ = false;
};
