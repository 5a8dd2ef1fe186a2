#pragma once

// An owned file descriptor: closed when its owner goes away, so that no error path leaks one.

#include <utility>

namespace kiv::common {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes the descriptor held so far and takes `fd` in its place. Inline because most calls
  // (destructors and moves of empty holders) find nothing to close.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) close_fd(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  static void close_fd(int fd) noexcept;

  int fd_ = -1;
};

}  // namespace kiv::common
