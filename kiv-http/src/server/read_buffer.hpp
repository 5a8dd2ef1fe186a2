#pragma once

// The bytes a connection has read and not used yet: a request head, body bytes, and the
// start of later requests, from offset 0 to size(). It grows for a large head and for
// large body reads, and goes back to its first size once what is left fits.
//
// Lifecycle: part of a connection's Workspace; used on the connection's thread only.

#include <cstddef>
#include <memory>
#include <string_view>

#include "kiv/http/limits.hpp"

namespace kiv::http {

class ReadBuffer {
 public:
  ReadBuffer();

  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view(std::size_t from = 0) const noexcept {
    return {data_.get() + from, size_ - from};
  }

  // Where the next read goes, and how much fits.
  char* space() noexcept { return data_.get() + size_; }
  std::size_t room() const noexcept { return capacity_ - size_; }
  // `n` bytes were read into space().
  void commit(std::size_t n) noexcept { size_ += n; }
  // Forgets the bytes from `n` on.
  void truncate(std::size_t n) noexcept { size_ = n; }

  // Grows the block to hold at least `capacity` bytes, keeping the bytes. Returns the old
  // block when the bytes moved, so that views into it can follow them before it goes; an
  // empty pointer when they did not move.
  std::unique_ptr<char[]> grow_to(std::size_t capacity);
  // Drops the first `n` bytes, moving the rest to the front. A block grown beyond the first
  // size goes back to that size when what is left fits.
  void drop_front(std::size_t n);
  // Empty again, at the first size.
  void reset();

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

}  // namespace kiv::http
