// The limit on open descriptors: raised for the server, and given back to
// the programs that it starts.
#pragma once

/// Raises the soft limit to the hard one, so that many clients never leave
/// the server short of descriptors. Call it once, first thing.
void raiseDescriptorLimit();

/// Puts back the limit that the server was started with while it lives, for
/// a program that may take the raised one as the descriptors to close.
class OriginalDescriptorLimit {
 public:
  OriginalDescriptorLimit();
  ~OriginalDescriptorLimit();
  OriginalDescriptorLimit(const OriginalDescriptorLimit&) = delete;
  OriginalDescriptorLimit& operator=(const OriginalDescriptorLimit&) = delete;

 private:
  bool lowered_ = false;
};
