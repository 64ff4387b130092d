// Descriptor ownership and the record-sized I/O that the FIFO protocol needs.
#pragma once

#include <errno.h>
#include <sys/types.h>

#include <cstddef>
#include <utility>

/// Owns one file descriptor and closes it when it goes out of scope.
class Fd {
 public:
  Fd() = default;                   ///< holds no descriptor
  explicit Fd(int fd) : fd_(fd) {}  ///< takes `fd`, which may be -1 from a failed call
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }          ///< the descriptor, still owned here; -1 for none
  bool valid() const { return fd_ >= 0; }  ///< whether it holds a descriptor
  /// Closes the descriptor held, if any, and takes `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

/// Makes `call()` again while it fails with EINTR, and returns what it returned
/// last: not for close(2), nor a wait whose timeout would start afresh.
template <typename Call>
auto retryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

/// Writes a record of `n` bytes in one write(2), retried on EINTR. False with
/// errno set, EIO when only part of it went out.
bool writeRecord(int fd, const void* buf, size_t n);

/// Turns O_NONBLOCK on or off, keeping the other flags; false with errno set.
bool setNonBlocking(int fd, bool on);

/// One read(2), retried on EINTR: the byte count, 0 at end of file, or -1.
ssize_t readSome(int fd, void* buf, size_t n);
