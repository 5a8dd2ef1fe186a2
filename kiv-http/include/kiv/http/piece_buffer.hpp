#pragma once

// The buffers that body bytes wait in while they are held: the pieces of streamed response
// bodies (a producer reads straight into one and the serving core sends a view of it) and the
// request bodies an HTTP/2 connection receives before their handlers read them. A buffer goes
// back to the thread's pool as soon as its holder is done with it, never kept as the spare
// capacity of a string that once held a large body.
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
#include <utility>

#include "kiv/http/limits.hpp"

namespace kiv::http {

// One piece buffer, owned by one holder at a time.
class PieceBuffer {
 public:
  PieceBuffer() noexcept = default;
  PieceBuffer(PieceBuffer&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        owner_(std::exchange(other.owner_, nullptr)) {}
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

// What this thread's pool holds and has lent: for tests, and for nothing else.
struct PiecePoolCounts {
  std::size_t spare = 0;  // buffers kept for reuse
  std::size_t out = 0;    // buffers taken here and not given back here yet
};
PiecePoolCounts piece_pool_counts() noexcept;

}  // namespace kiv::http
