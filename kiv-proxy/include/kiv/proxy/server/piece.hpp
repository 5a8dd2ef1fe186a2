#pragma once

// The buffers streamed response bodies travel in. A producer (an upstream relay, a FastCGI
// body task, a file source) reads straight into a piece buffer, marks the bytes of it that are
// body, and hands the piece on; the serving core sends a view of it, and the buffer goes back
// to the thread's pool when the next piece is asked for or the body is dropped. A body's bytes
// are thus read once into the memory they are sent from.
//
// Every buffer holds PIECE_BYTES. Each thread keeps a few spare ones (SPARE_PIECE_BUFFERS):
// a steady run of bodies allocates none, and a burst of bodies that end together leaves no
// more than that many behind; the rest are freed. The pool is the thread's own and counted
// without atomics. A buffer remembers the pool it came from: given back on another thread (a
// file read abandoned on the blocking pool, whose late result is dropped there), it is freed
// there rather than joining a pool that would never hand it out again.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace kiv::proxy::server {

// The size of every piece buffer: the most one piece of a streamed body holds.
inline constexpr std::size_t PIECE_BYTES = 65536;
// Spare piece buffers each thread keeps.
inline constexpr std::size_t SPARE_PIECE_BUFFERS = 4;

// One piece buffer, owned by one holder at a time.
class PieceBuffer {
 public:
  PieceBuffer() noexcept = default;
  PieceBuffer(PieceBuffer&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  PieceBuffer& operator=(PieceBuffer&& other) noexcept {
    if (this != &other) {
      give_back();
      block_ = std::exchange(other.block_, nullptr);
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
  explicit PieceBuffer(Block* block) noexcept : block_(block) {}
  void give_back() noexcept;
  Block* block_ = nullptr;
};

// One piece of a streamed body: a buffer and the range of it that is body.
class Piece {
 public:
  Piece() noexcept = default;
  // Bytes [begin, end) of `buffer`; end <= PIECE_BYTES.
  Piece(PieceBuffer buffer, std::size_t begin, std::size_t end) noexcept
      : buffer_(std::move(buffer)),
        begin_(static_cast<std::uint32_t>(begin)),
        end_(static_cast<std::uint32_t>(end)) {}

  // A piece holding a copy of `bytes`, which must fit in one buffer (PIECE_BYTES): for bytes
  // that were read elsewhere before the body began to stream.
  static Piece copy_of(std::string_view bytes);

  std::string_view bytes() const noexcept {
    return buffer_ ? std::string_view(buffer_.data() + begin_, end_ - begin_) : std::string_view();
  }
  std::size_t size() const noexcept { return end_ - begin_; }
  bool empty() const noexcept { return begin_ == end_; }
  // Gives the buffer back and leaves the piece empty.
  void reset() noexcept {
    buffer_.reset();
    begin_ = end_ = 0;
  }

 private:
  PieceBuffer buffer_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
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
