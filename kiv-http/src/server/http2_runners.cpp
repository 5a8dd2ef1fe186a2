// The HTTP/2 core's request tasks: which complete stream begins next, the runners that serve
// them one after another, and the task of one stream from its handler to its answer. Apart
// because it is where the core hands control to the handler and gets it back.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "http2_core.hpp"

namespace kiv::http::detail {

namespace {

using h2::ErrorCode;

}  // namespace

H2Stream* H2Core::next_ready() noexcept {
  if (ended_) return nullptr;
  if (!queued_.empty() && !handlers_over_budget()) {
    return queued_.pop_front();
  }
  while (fresh_head_ < fresh_.size()) {
    H2Stream* s = fresh_[fresh_head_++];
    if (fresh_head_ == fresh_.size()) {
      fresh_.clear();
      fresh_head_ = 0;
    }
    if (s->open && (handlers_over_budget() || !queued_.empty())) {
      queued_.push_back(*s);
      continue;
    }
    return s;
  }
  return nullptr;
}

void H2Core::launch() {
  // Each runner is handed its first stream, so that none is spawned to find nothing to do
  // (the streams that came may all be held back).
  while (H2Stream* first = next_ready()) {
    H2Runner* runner = nullptr;
    for (const auto& r : runners_) {
      if (!r->busy) {
        runner = r.get();
        break;
      }
    }
    if (runner == nullptr) runner = runners_.emplace_back(std::make_unique<H2Runner>()).get();
    runner->busy = true;
    runner->cancelled = false;
    // Runs at once, until its first wait or until no stream is left to begin; the runner is
    // free again only when its task has ended for good.
    auto self = shared_from_this();
    auto done = [self, runner](std::exception_ptr) noexcept { runner->busy = false; };
    asio::co_spawn(executor_, run_streams(std::move(self), runner, first),
                   asio::bind_cancellation_slot(runner->cancel.slot(), std::move(done)));
  }
}

Task<void> H2Core::run_streams(std::shared_ptr<H2Core> self, H2Runner* runner, H2Stream* first) {
  H2Core& c = *self;
  // A cancelled stream's awaits end with operation_aborted, as values: the handler finishes
  // its own way instead of unwinding through every frame.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (H2Stream* s = first; s != nullptr; s = c.next_ready()) {
    s->runner = runner;
    co_await c.serve_stream(*s);
    if (runner->cancelled) break;
  }
  // The streams this runner leaves, being cancelled, begin in another.
  if (runner->cancelled) c.launch();
}

void H2Core::cancel_task(H2Stream& s) noexcept {
  if (!s.task_started || !s.task_running || s.runner == nullptr) return;
  s.runner->cancelled = true;
  s.runner->cancel.emit(asio::cancellation_type::terminal);
}

void H2Core::unqueue(H2Stream& s) noexcept { queued_.remove(s); }

// Request tasks.

Task<void> H2Core::serve_stream(H2Stream& s) {
  s.task_started = true;
  if (s.counted_reset) {
    s.counted_reset = false;
    --pending_resets_;
  }
  bool failed = false;
  if (!s.open) {
    // Closed before the task began (reset by the client, or the connection ended): there is
    // nobody to answer, so no work is done for it.
  } else if (s.too_large) {
    drop_body(s);
    s.response.status = 431;
    handler_.refused(431, s.response);
    if (!s.response.sendable() || s.response.status != 431) {
      s.response.reset();
      s.response.status = 431;
    }
  } else {
    try {
      Request request{s.head, s, peer_, nullptr};
      co_await handler_.serve(request, s.response);
    } catch (...) {
      failed = true;  // a handler that throws loses its stream, nothing more
    }
  }
  if (failed) {
    reset_stream(s, ErrorCode::InternalError);
  } else {
    try {
      // A streamed answer may still read the request body (a relay in both directions):
      // what is left of the body is dropped only once the answer is all handed over.
      if (respond(s)) co_await stream_body(s);
    } catch (...) {
      reset_stream(s, ErrorCode::InternalError);
    }
  }
  drop_body(s);
  s.task_running = false;
  s.runner = nullptr;
  --tasks_;
  if (s.abandoned) --abandoned_tasks_;
  if (!s.open) free_stream(s);
  if (tasks_ == 0) ends_.wake();
}

Task<void> H2Core::wait_for_tasks() {
  while (tasks_ > 0) co_await ends_.wait(Waiter::Clock::time_point::max());
}

}  // namespace kiv::http::detail
