#include "kiv/proxy/server/piece.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace kiv::proxy::server {

struct PieceBuffer::Block {
  char bytes[PIECE_BYTES];
  const void* owner;  // the pool of the thread that made it
};

namespace {

struct Pool {
  std::array<PieceBuffer::Block*, SPARE_PIECE_BUFFERS> spare{};
  std::size_t count = 0;
  std::size_t out = 0;
  ~Pool();
};

// Set once the thread's pool is gone (the thread is ending): buffers given back after that are
// freed at once. Constant-initialised, so it is readable for the whole life of the thread.
constinit thread_local bool POOL_GONE = false;
thread_local Pool POOL;

Pool::~Pool() {
  POOL_GONE = true;
  for (std::size_t i = 0; i < count; ++i) delete spare[i];
}

}  // namespace

PieceBuffer PieceBuffer::take() {
  Pool* pool = POOL_GONE ? nullptr : &POOL;
  if (pool != nullptr) {
    ++pool->out;
    if (pool->count > 0) return PieceBuffer(pool->spare[--pool->count]);
  }
  // Made uninitialised: every holder writes before it reads.
  auto* block = new Block;
  block->owner = pool;
  return PieceBuffer(block);
}

char* PieceBuffer::data() const noexcept { return block_->bytes; }

void PieceBuffer::give_back() noexcept {
  Block* block = std::exchange(block_, nullptr);
  if (block == nullptr) return;
  if (!POOL_GONE) {
    Pool& pool = POOL;
    if (block->owner == &pool) {
      --pool.out;
      if (pool.count < pool.spare.size()) {
        pool.spare[pool.count++] = block;
        return;
      }
    }
  }
  delete block;
}

Piece Piece::copy_of(std::string_view bytes) {
  PieceBuffer buffer = PieceBuffer::take();
  const std::size_t size = std::min(bytes.size(), PIECE_BYTES);
  if (size != 0) std::memcpy(buffer.data(), bytes.data(), size);
  return Piece(std::move(buffer), 0, size);
}

PiecePoolCounts piece_pool_counts() noexcept {
  if (POOL_GONE) return {};
  return {.spare = POOL.count, .out = POOL.out};
}

}  // namespace kiv::proxy::server
