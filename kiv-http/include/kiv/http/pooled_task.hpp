#pragma once

// A Task whose coroutine frame comes from the serving thread's own pool of frames rather than
// from the heap each time.
//
// Asio recycles a thread's frames only up to about 1 KiB, and keeps few of them: a request's
// larger frames (the proxied request's, its upstream try's) would be allocated and freed for
// every request, and under a few requests in flight the small ones keep evicting each other.
// A coroutine declared to return PooledTask<T> takes its frame from a per-thread free list of
// its size class instead, and gives it back there when it ends. The lists are bounded: past
// FRAMES_PER_CLASS frames of a class, or for a frame larger than the largest class, the frame
// goes back to the heap as before, so that nothing grows without bound after a burst.
//
// A PooledTask is a Task (it converts to one, and is awaited as one); only the allocation of
// its own frame differs. Its promise is Asio's, with the frame's allocation and the hand-over
// of its own awaits adapted: Asio's awaitables take the awaiting coroutine's handle typed with
// Asio's promise, which this promise extends without adding a member, so the frame is the same
// and only the handle's static type is converted.
//
// Lifecycle: the lists belong to the thread; a frame freed on another thread joins that
// thread's lists once that thread has taken a pooled frame itself (before that, the heap); a
// thread that ends frees its lists, and a frame ended after that goes to the
// heap.

#include <asio/version.hpp>
#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kiv/http/stream.hpp"

namespace kiv::http {

namespace frame_pool {

// The largest frame kept, and how many of one size class a thread keeps at most.
inline constexpr std::size_t MAX_FRAME_BYTES = 4096;
inline constexpr std::size_t FRAMES_PER_CLASS = 64;

void* take(std::size_t size);
void give(void* frame, std::size_t size) noexcept;

}  // namespace frame_pool

namespace detail {
template <class T>
struct PooledPromise;
}  // namespace detail

template <class T = void>
class PooledTask : public Task<T> {
 private:
  // Only the promise below makes one, from the Task its frame begins with.
  template <class>
  friend struct detail::PooledPromise;
  explicit PooledTask(Task<T>&& task) noexcept : Task<T>(std::move(task)) {}
};

namespace detail {

// An awaitable of Asio awaited from a pooled frame: handed the awaiting frame with Asio's own
// promise type.
template <class U, class Frame>
struct PooledAwait {
  Task<U> inner;

  bool await_ready() const noexcept { return inner.await_ready(); }
  template <class Promise>
  void await_suspend(std::coroutine_handle<Promise> h) {
    inner.await_suspend(std::coroutine_handle<Frame>::from_address(h.address()));
  }
  U await_resume() { return inner.await_resume(); }
};

template <class T>
struct PooledPromise : asio::detail::awaitable_frame<T, Executor> {
  using Frame = asio::detail::awaitable_frame<T, Executor>;

  static void* operator new(std::size_t size) { return frame_pool::take(size); }
  static void operator delete(void* frame, std::size_t size) noexcept {
    frame_pool::give(frame, size);
  }

  PooledTask<T> get_return_object() { return PooledTask<T>(Frame::get_return_object()); }

  // Every other kind of await (this_coro's queries, Asio's own awaiters) takes any handle.
  using Frame::await_transform;
  // Asio's own transformation first: it ends the await of a cancelled coroutine that asked
  // for that.
  template <class U>
  PooledAwait<U, Frame> await_transform(Task<U> task) {
    return PooledAwait<U, Frame>{Frame::await_transform(std::move(task))};
  }
};

}  // namespace detail
}  // namespace kiv::http

template <class T, class... Args>
struct std::coroutine_traits<kiv::http::PooledTask<T>, Args...> {
  using promise_type = kiv::http::detail::PooledPromise<T>;
  // The frame is Asio's frame: the handle conversions above depend on it.
  static_assert(sizeof(promise_type) == sizeof(typename promise_type::Frame) &&
                alignof(promise_type) == alignof(typename promise_type::Frame));
  static_assert(std::is_base_of_v<asio::detail::awaitable_frame_base<kiv::http::Executor>,
                                  typename promise_type::Frame>);
  // Asio's awaitables take the awaiting coroutine's handle typed with its own frame, which is
  // what PooledAwait hands them.
  static_assert(requires(kiv::http::Task<int> & task,
                         std::coroutine_handle<typename promise_type::Frame> h) {
    task.await_suspend(h);
  });
  // The promise leans on how this version of Asio lays out and links its frames: another
  // version must be checked against it (and the pooled-task tests run) before it is taken.
  static_assert(ASIO_VERSION == 102201, "check PooledPromise against this Asio version");
};
