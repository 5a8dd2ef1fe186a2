/*
 * Keeps unread bytes packed from offset 0 by copying or sliding them, so pointers into the buffer
 * may not survive a resize or drop.
 */
#include "read_buffer.hpp"

#include <cstring>

namespace kiv::http {

ReadBuffer::ReadBuffer()
    : data_(std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL_BYTES)),
      capacity_(READ_BUFFER_INITIAL_BYTES) {}

std::unique_ptr<char[]> ReadBuffer::grow_to(std::size_t capacity) {
  if (capacity <= capacity_) return {};
  auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
  // After the swap `fresh` owns the old block.
  data_.swap(fresh);
  capacity_ = capacity;
  return fresh;
}

void ReadBuffer::drop_front(std::size_t n) {
  // `n` must not exceed size_, or this unsigned subtraction wraps.
  const std::size_t left = size_ - n;
  if (capacity_ > READ_BUFFER_INITIAL_BYTES && left <= READ_BUFFER_INITIAL_BYTES) {
    auto fresh = std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL_BYTES);
    if (left > 0) std::memcpy(fresh.get(), data_.get() + n, left);
    data_ = std::move(fresh);
    capacity_ = READ_BUFFER_INITIAL_BYTES;
  } else if (left > 0 && n > 0) {
    // The ranges overlap when `n` < `left`, as when dropping 10 of 100 bytes, which memcpy does
    // not allow.
    std::memmove(data_.get(), data_.get() + n, left);
  }
  size_ = left;
}

void ReadBuffer::reset() {
  size_ = 0;
  // Allocates only if the block had grown.
  if (capacity_ != READ_BUFFER_INITIAL_BYTES) {
    data_ = std::make_unique_for_overwrite<char[]>(READ_BUFFER_INITIAL_BYTES);
    capacity_ = READ_BUFFER_INITIAL_BYTES;
  }
}

}  // namespace kiv::http
