#pragma once

// The buffers streamed response bodies travel in. A producer (an upstream relay, a FastCGI
// body task, a file source) reads straight into a piece buffer, marks the bytes of it that are
// body, and hands the piece on; the serving core sends a view of it, and the buffer goes back
// to the thread's pool when the next piece is asked for or the body is dropped. A body's bytes
// are thus read once into the memory they are sent from.
//
// Every buffer holds PIECE_BYTES, and its allocation is exactly that (an allocator's size
// class, with no header of ours past it). Each thread keeps a few spare ones
// (SPARE_PIECE_BUFFERS): a steady run of bodies allocates none, and a burst of bodies that end
// together leaves no more than that many behind; the rest are freed. The pool is the thread's
// own and counted without atomics. The handle remembers the pool its buffer came from: given
// back on another thread (a file read abandoned on the blocking pool, whose late result is
// dropped there), the buffer is freed there rather than joining a pool that would never hand
// it out again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv::proxy::server {

// The size of every piece buffer: the most one piece of a streamed body holds.
inline constexpr std::size_t PIECE_BYTES = 65536;
// Spare piece buffers each thread keeps.
inline constexpr std::size_t SPARE_PIECE_BUFFERS = 4;

namespace detail {
struct BodyChannel;
}  // namespace detail

// One piece buffer, owned by one holder at a time.
class PieceBuffer {
 public:
  PieceBuffer() noexcept = default;
  PieceBuffer(PieceBuffer&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)), owner_(std::exchange(other.owner_, nullptr)) {}
  PieceBuffer& operator=(PieceBuffer&& other) noexcept {
    if (this != &other) {
      give_back();
      block_ = std::exchange(other.block_, nullptr);
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;
  ~PieceBuffer() { give_back(); }

  // A buffer from this thread's spares, or a new one.
  static PieceBuffer take();

  explicit operator bool() const noexcept { return block_ != nullptr; }
  // PIECE_BYTES bytes, of which the holder writes what it will.
  char* data() const noexcept;
  // Gives the buffer back now.
  void reset() noexcept { give_back(); }

  // The storage behind a buffer, known to the pool only.
  struct Block;

 private:
  PieceBuffer(Block* block, const void* owner) noexcept : block_(block), owner_(owner) {}
  void give_back() noexcept;
  Block* block_ = nullptr;
  const void* owner_ = nullptr;  // the pool of the thread that took it; none past its end
};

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

// What this thread's pool holds and has lent: for tests, and for nothing else.
struct PiecePoolCounts {
  std::size_t spare = 0;  // buffers kept for reuse
  std::size_t out = 0;    // buffers taken here and not given back here yet
};
PiecePoolCounts piece_pool_counts() noexcept;

}  // namespace kiv::proxy::server
