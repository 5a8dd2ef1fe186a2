#include <array>
#include <cstddef>
#include <new>

#include "kiv/http/pooled_task.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define KIV_FRAME_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_FRAME_POISON 1
#endif
#endif

#if defined(KIV_FRAME_POISON)
#include <sanitizer/asan_interface.h>
// A frame kept for reuse stays out of bounds to the address sanitizer, as a freed one would be:
// a coroutine's frame used after its end is still found. Its link to the next kept frame stays
// readable, or the leak checker, which does not look into poisoned memory, would take every
// kept frame behind the first for a leak. The slack of a block past the frame it holds is out
// of bounds too, so that an overrun into it is found.
#define KIV_FRAME_KEPT(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define KIV_FRAME_REUSED(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define KIV_FRAME_KEPT(block, bytes) static_cast<void>(0)
#define KIV_FRAME_REUSED(block, bytes) static_cast<void>(0)
#endif

namespace kiv::http::frame_pool {
namespace {

// Frames are kept by size class, in steps of CLASS_BYTES: a frame is at most one step smaller
// than the block it is given.
constexpr std::size_t CLASS_BYTES = 256;
constexpr std::size_t CLASSES = MAX_FRAME_BYTES / CLASS_BYTES;

struct FreeFrame {
  FreeFrame* next;
};

// Trivially destructible, so that it stays usable while the thread ends: a frame freed by a
// destructor that runs after the lists were emptied goes to the heap then.
struct Lists {
  std::array<FreeFrame*, CLASSES> head{};
  std::array<std::size_t, CLASSES> count{};
  bool open = false;
  bool closed = false;
};
constinit thread_local Lists LISTS;

// Empties the thread's lists when the thread ends.
struct Closer {
  ~Closer() {
    Lists& lists = LISTS;
    lists.closed = true;
    for (FreeFrame*& head : lists.head) {
      while (head != nullptr) {
        FreeFrame* next = head->next;
        ::operator delete(static_cast<void*>(head));
        head = next;
      }
    }
  }
};
thread_local Closer CLOSER;

// The class of a frame of `size` bytes; CLASSES or more for one too large to keep.
std::size_t class_of(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / CLASS_BYTES; }

}  // namespace

void* take(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c >= CLASSES) return ::operator new(size);
  Lists& lists = LISTS;
  if (FreeFrame* frame = lists.head[c]) {
    lists.head[c] = frame->next;
    --lists.count[c];
    KIV_FRAME_REUSED(frame, size);
    return frame;
  }
  if (!lists.open && !lists.closed) {
    // The first use on this thread: the closer is made, and runs when the thread ends.
    static_cast<void>(&CLOSER);
    lists.open = true;
  }
  // The whole of the class's size, so that any frame of the class fits the block later.
  void* block = ::operator new((c + 1) * CLASS_BYTES);
  KIV_FRAME_KEPT(static_cast<char*>(block) + size, (c + 1) * CLASS_BYTES - size);
  return block;
}

void give(void* frame, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  Lists& lists = LISTS;
  if (c >= CLASSES || !lists.open || lists.closed || lists.count[c] >= FRAMES_PER_CLASS) {
    ::operator delete(frame);
    return;
  }
  auto* free = static_cast<FreeFrame*>(frame);
  free->next = lists.head[c];
  lists.head[c] = free;
  ++lists.count[c];
  KIV_FRAME_KEPT(static_cast<char*>(frame) + sizeof(FreeFrame),
                 (c + 1) * CLASS_BYTES - sizeof(FreeFrame));
}

}  // namespace kiv::http::frame_pool
