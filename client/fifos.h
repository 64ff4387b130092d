// The client's two FIFOs: the server's, which it writes its requests into,
// and its own, which the answers come through. Each is checked on the
// descriptor opened, which no later change of the name can swap.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/fd.h"

/// strerror(error), and for a lack of descriptors how many this process may have.
std::string errorText(int error);

/// The server FIFO open for writing, non-blocking, once it shows a FIFO of
/// this user that a server reads; nothing after saying why not.
Fd openServerFifo();

/// This client's FIFO, open for reading and writing while this lives, then
/// removed if its name is still the FIFO's.
class OwnFifo {
 public:
  OwnFifo() = default;
  OwnFifo(OwnFifo&& other) noexcept;
  OwnFifo& operator=(OwnFifo&&) = delete;
  ~OwnFifo();

  /// Creates the FIFO `name`, or takes over one of this user's, with the
  /// mode of every FIFO of the system. False after saying why it cannot.
  bool make(std::string name);
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }
  /// Whether the name still stands for the FIFO held.
  bool stillNamed() const;

 private:
  void refuse(int error) const;
  bool take(Fd opened);

  std::string name_;
  Fd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool ours_ = false;
};
