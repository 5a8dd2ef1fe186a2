#pragma once

// Completion of an asynchronous operation from another thread. The gate and the stub
// resolver's thread finish operations on whatever thread they happen to run on, while the
// awaiting coroutine belongs to one serving thread's event loop; the answer must reach it
// there and nowhere else.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <functional>
#include <utility>

namespace kiv::resolver::runtime::detail {

// Wraps `handler` into a callable that any thread may call once: the call posts the handler
// to its own executor, which counts as busy until then so that its event loop does not run
// out of work under a waiting coroutine. There, before the handler runs, the operation's
// cancellation slot is cleared, so a cancellation handler that the operation installed is
// never called after it completed (slots are only touched on the awaiting thread).
template <class... Args, class Handler>
std::move_only_function<void(Args...)> resume_on_own_executor(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto executor = asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked);
  return [handler = std::move(handler), slot, executor](Args... args) mutable {
    asio::post(executor,
               [handler = std::move(handler), slot, ... args = std::move(args)]() mutable {
                 if (slot.is_connected()) slot.clear();
                 std::move(handler)(std::move(args)...);
               });
  };
}

}  // namespace kiv::resolver::runtime::detail
