#include "kiv/http/pooled_task.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The address sanitizer as GCC and clang each announce it, as the frame pool tells it.
#if defined(__SANITIZE_ADDRESS__)
#define KIV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_TEST_ASAN 1
#endif
#endif

#if defined(KIV_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace kiv::http {
namespace {

using namespace std::chrono_literals;

Task<int> plain_value(int n) { co_return n; }

PooledTask<std::string> pooled_text(std::string text) {
  // Big enough to need a frame past what Asio itself would recycle.
  char room[2000] = {};
  room[0] = text.empty() ? 'x' : text[0];
  const Executor executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, use_task);
  co_return text + room[0];
}

// Awaits each kind of awaitable a pooled frame meets: a plain task, an Asio operation, a query
// of its coroutine, and another pooled task.
PooledTask<int> pooled_sum(asio::steady_timer& timer) {
  int sum = co_await plain_value(1);
  timer.expires_after(1ms);
  auto [ec] = co_await timer.async_wait(use_task_result);
  if (!ec) sum += 10;
  const Executor executor = co_await asio::this_coro::executor;
  static_cast<void>(executor);
  const std::string text = co_await pooled_text("a");
  sum += static_cast<int>(text.size()) * 100;
  co_return sum;
}

PooledTask<void> pooled_throw() {
  co_await plain_value(0);
  throw std::runtime_error("thrown from a pooled frame");
}

Task<std::string> catches() {
  try {
    co_await pooled_throw();
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "nothing thrown";
}

// Waits on a timer that only cancellation ends.
PooledTask<std::error_code> pooled_wait(asio::steady_timer& timer) {
  timer.expires_at(asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(use_task_result);
  co_return ec;
}

TEST(PooledTaskTest, RunsAsATaskDoes) {
  asio::io_context context(1);
  asio::steady_timer timer(context);
  std::optional<int> sum;
  std::optional<std::string> caught;
  asio::co_spawn(context, pooled_sum(timer), [&](std::exception_ptr, int n) { sum = n; });
  asio::co_spawn(context, catches(), [&](std::exception_ptr, std::string s) { caught = s; });
  context.run();
  EXPECT_EQ(sum, 211);
  EXPECT_EQ(caught, "thrown from a pooled frame");

  // The cancellation of the task that awaits reaches the operation a pooled frame waits on.
  context.restart();
  asio::cancellation_signal cancel;
  std::optional<std::error_code> waited;
  asio::co_spawn(context, pooled_wait(timer),
                 asio::bind_cancellation_slot(
                     cancel.slot(), [&](std::exception_ptr, std::error_code ec) { waited = ec; }));
  context.poll();
  EXPECT_FALSE(waited);
  cancel.emit(asio::cancellation_type::terminal);
  context.run();
  EXPECT_EQ(waited, asio::error::operation_aborted);
}

// Frames go back to the thread's lists and come out again for a frame of the same class; the
// lists keep no more than their bound, the rest going to the heap.
TEST(PooledTaskTest, FramesAreReusedWithinABound) {
  void* first = frame_pool::take(1000);
  frame_pool::give(first, 1000);
  EXPECT_EQ(frame_pool::take(900), first);
  frame_pool::give(first, 900);
  // A frame of another class does not take it.
  void* larger = frame_pool::take(1900);
  EXPECT_NE(larger, first);
  frame_pool::give(larger, 1900);
  EXPECT_EQ(frame_pool::take(1000), first);

  // A class that no frame of these tests uses, so that its list starts empty.
  constexpr std::size_t SIZE = frame_pool::MAX_FRAME_BYTES - 100;
  std::vector<void*> blocks(frame_pool::FRAMES_PER_CLASS + 1);
  for (void*& block : blocks) block = frame_pool::take(SIZE);
  for (void* block : blocks) frame_pool::give(block, SIZE);
  // The last one given was past the bound: the list holds the others, the latest first.
  for (std::size_t i = frame_pool::FRAMES_PER_CLASS; i-- > 0;) {
    EXPECT_EQ(frame_pool::take(SIZE), blocks[i]) << i;
  }
  for (std::size_t i = 0; i < frame_pool::FRAMES_PER_CLASS; ++i) frame_pool::give(blocks[i], SIZE);
  frame_pool::give(first, 1000);
}

#if defined(KIV_TEST_ASAN)
// The leak checker does not look into poisoned memory: frames kept by a live thread must still
// be reachable through their links, and those of a thread that has ended are freed.
TEST(PooledTaskTest, KeptFramesAreNoLeaks) {
  constexpr std::size_t SIZE = 2500;
  const auto keep_three = [] {
    void* a = frame_pool::take(SIZE);
    void* b = frame_pool::take(SIZE);
    void* c = frame_pool::take(SIZE);
    frame_pool::give(a, SIZE);
    frame_pool::give(b, SIZE);
    frame_pool::give(c, SIZE);
  };
  std::thread(keep_three).join();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "after the thread ended";

  std::atomic<int> stage{0};
  std::thread live([&] {
    keep_three();
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "while the thread lives";
  stage = 2;
  live.join();
}
#endif

}  // namespace
}  // namespace kiv::http
