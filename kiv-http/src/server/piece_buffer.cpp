#include "kiv/http/piece_buffer.hpp"

#include <array>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A spare buffer is poisoned while it waits in the pool: a view kept past its piece's end is
// reported where it reads, instead of reading whatever body the buffer holds next.
#define KIV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KIV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KIV_POISON(p, n) ((void)0)
#define KIV_UNPOISON(p, n) ((void)0)
#endif

namespace kiv::http {

// The bytes and nothing else: an allocation of exactly PIECE_BYTES, which allocators serve
// from a size class of that size.
struct PieceBuffer::Block {
  char bytes[PIECE_BYTES];
};
static_assert(sizeof(PieceBuffer::Block) == PIECE_BYTES);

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
  for (std::size_t i = 0; i < count; ++i) {
    KIV_UNPOISON(spare[i]->bytes, PIECE_BYTES);
    delete spare[i];
  }
}

}  // namespace

PieceBuffer PieceBuffer::take() {
  Pool* pool = POOL_GONE ? nullptr : &POOL;
  if (pool != nullptr) {
    ++pool->out;
    if (pool->count > 0) {
      Block* block = pool->spare[--pool->count];
      KIV_UNPOISON(block->bytes, PIECE_BYTES);
      return PieceBuffer(block, pool);
    }
  }
  // Made uninitialised: every holder writes before it reads.
  return PieceBuffer(new Block, pool);
}

char* PieceBuffer::data() const noexcept { return block_->bytes; }

void PieceBuffer::give_back() noexcept {
  Block* block = std::exchange(block_, nullptr);
  const void* owner = std::exchange(owner_, nullptr);
  if (block == nullptr) return;
  if (!POOL_GONE) {
    Pool& pool = POOL;
    if (owner == &pool) {
      --pool.out;
      if (pool.count < pool.spare.size()) {
        KIV_POISON(block->bytes, PIECE_BYTES);
        pool.spare[pool.count++] = block;
        return;
      }
    }
  }
  delete block;
}

PiecePoolCounts piece_pool_counts() noexcept {
  if (POOL_GONE) return {};
  return {.spare = POOL.count, .out = POOL.out};
}

}  // namespace kiv::http
