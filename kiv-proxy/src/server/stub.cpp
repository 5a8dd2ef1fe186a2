#include "kiv/proxy/server/stub.hpp"

#include <array>
#include <atomic>
#include <cstddef>

namespace kiv::proxy::server {

namespace stub {
namespace {

constexpr std::size_t COUNTERS = 7;
// More slots than serving threads in any usual configuration; threads beyond share slots,
// which stays correct (the adds are atomic) and only costs them some contention.
constexpr std::size_t SLOTS = 64;

// One thread's counts, on cache lines of their own. Active goes down on the thread that
// raised it, but a slot's Active may still read as a wrapped-around negative number when
// threads share the slot; the sum over all slots is right in unsigned arithmetic.
struct alignas(64) Slot {
  std::array<std::atomic<std::uint64_t>, COUNTERS> counts{};
};

std::array<Slot, SLOTS> SLOT_TABLE;
std::atomic<std::size_t> NEXT_SLOT{0};

Slot& own_slot() noexcept {
  thread_local Slot* slot = &SLOT_TABLE[NEXT_SLOT.fetch_add(1, std::memory_order_relaxed) % SLOTS];
  return *slot;
}

void add(Counter counter, std::uint64_t delta) noexcept {
  own_slot().counts[static_cast<std::size_t>(counter)].fetch_add(delta, std::memory_order_relaxed);
}

constexpr std::uint64_t MINUS_ONE = ~std::uint64_t{0};

}  // namespace

void accepted() noexcept { add(Counter::Accepts, 1); }
void handled() noexcept {
  add(Counter::Handled, 1);
  add(Counter::Active, 1);
}
void closed() noexcept { add(Counter::Active, MINUS_ONE); }
void parked() noexcept {
  add(Counter::Parked, 1);
  add(Counter::Active, 1);
}
void unparked() noexcept { add(Counter::Parked, MINUS_ONE); }
void enter_reading() noexcept { add(Counter::Reading, 1); }
void leave_reading() noexcept { add(Counter::Reading, MINUS_ONE); }
void enter_writing() noexcept { add(Counter::Writing, 1); }
void leave_writing() noexcept { add(Counter::Writing, MINUS_ONE); }
void request_started() noexcept { add(Counter::Requests, 1); }

std::uint64_t read(Counter counter) noexcept {
  std::uint64_t sum = 0;
  for (const Slot& slot : SLOT_TABLE) {
    sum += slot.counts[static_cast<std::size_t>(counter)].load(std::memory_order_relaxed);
  }
  return sum;
}

}  // namespace stub

void ConnPhase::reading() noexcept {
  if (writing_ || reading_) return;
  reading_ = true;
  stub::enter_reading();
}

void ConnPhase::writing() noexcept {
  if (reading_) {
    reading_ = false;
    stub::leave_reading();
  }
  if (!writing_) {
    writing_ = true;
    stub::enter_writing();
  }
}

void ConnPhase::idle() noexcept {
  if (writing_) {
    writing_ = false;
    stub::leave_writing();
  }
  if (reading_) {
    reading_ = false;
    stub::leave_reading();
  }
}

}  // namespace kiv::proxy::server
