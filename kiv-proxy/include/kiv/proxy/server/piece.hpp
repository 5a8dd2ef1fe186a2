#pragma once

// The pieces streamed response bodies travel in. A producer (an upstream relay, a FastCGI
// body task, a file source) reads straight into a piece buffer (kiv/http/piece_buffer.hpp: the
// thread's pool, shared with the HTTP engine's own held bodies), marks the bytes of it that are
// body, and hands the piece on; the serving core sends a view of it, and the buffer goes back
// to the thread's pool when the next piece is asked for or the body is dropped. A body's bytes
// are thus read once into the memory they are sent from.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "kiv/http/piece_buffer.hpp"

namespace kiv::proxy::server {

using http::PIECE_BYTES;
using http::piece_pool_counts;
using http::PieceBuffer;
using http::PiecePoolCounts;
using http::SPARE_PIECE_BUFFERS;

namespace detail {
struct BodyChannel;
}  // namespace detail

// One piece of a streamed body: a range of bytes in a piece buffer. It owns the buffer, or
// (inside a body's channel only, see body.hpp) views bytes of a buffer the channel keeps
// alive for longer than the piece.
class Piece {
 public:
  Piece() noexcept = default;
  // Bytes [begin, end) of `buffer`; end <= PIECE_BYTES.
  Piece(PieceBuffer buffer, std::size_t begin, std::size_t end) noexcept
      : buffer_(std::move(buffer)),
        data_(buffer_ ? buffer_.data() + begin : nullptr),
        size_(buffer_ ? static_cast<std::uint32_t>(end - begin) : 0) {}
  // A moved-from piece holds nothing.
  Piece(Piece&& other) noexcept
      : buffer_(std::move(other.buffer_)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Piece& operator=(Piece&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  ~Piece() = default;

  // A piece holding a copy of `bytes`, for bytes that were read elsewhere before the body
  // began to stream; none when they do not fit in one buffer (PIECE_BYTES).
  static std::optional<Piece> copy_of(std::string_view bytes);

  std::string_view bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  // Gives the buffer back and leaves the piece empty.
  void reset() noexcept {
    buffer_.reset();
    data_ = nullptr;
    size_ = 0;
  }

 private:
  friend struct detail::BodyChannel;
  // A view of `size` bytes at `data`, in a buffer that someone else keeps.
  Piece(char* data, std::size_t size) noexcept
      : data_(data), size_(static_cast<std::uint32_t>(size)) {}
  bool owns() const noexcept { return static_cast<bool>(buffer_); }
  // Whether the bytes lie in `buffer`'s storage.
  bool within(const char* buffer) const noexcept {
    // Compared as addresses: the bytes may lie in another buffer altogether.
    const auto at = reinterpret_cast<std::uintptr_t>(data_);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    return data_ != nullptr && at >= start && at < start + PIECE_BYTES;
  }
  char* end() const noexcept { return data_ + size_; }
  void grow(std::size_t more) noexcept { size_ += static_cast<std::uint32_t>(more); }
  // The view takes the buffer its bytes lie in.
  void adopt(PieceBuffer buffer) noexcept { buffer_ = std::move(buffer); }

  PieceBuffer buffer_;
  char* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// Gathers the body data found among bytes read into a piece buffer at the buffer's front, where
// the piece begins: the bytes are decoded where they lie, and data that framing preceded moves
// down over it. Data that follows data needs no move, so a body without framing (or a long run
// of one chunk or record) is not copied at all.
class GatherInPlace {
 public:
  explicit GatherInPlace(char* buffer) noexcept : buffer_(buffer) {}
  // Adds `data`, which lies in the buffer at or past the end of what was gathered so far.
  void add(std::string_view data) noexcept {
    char* at = buffer_ + size_;
    if (data.data() != at && !data.empty()) std::memmove(at, data.data(), data.size());
    size_ += data.size();
  }
  std::size_t size() const noexcept { return size_; }

 private:
  char* buffer_;
  std::size_t size_ = 0;
};

}  // namespace kiv::proxy::server
