// The HTTP/2 core's face toward the connection's I/O: the machine made and fed, the writer's
// questions answered, and the end of it all; with the two small tools the core's other parts
// share, the Waiter and the lists of streams. Each of the core's jobs has a file of its own
// beside this one, so that one can be read without the others: the streams and their heads
// (http2_streams.cpp), request bodies (http2_request_body.cpp), the request tasks
// (http2_runners.cpp), answers and their sending (http2_response.cpp), and the time limits
// with the drain (http2_watchdog.cpp).

#include "http2_core.hpp"

namespace kiv::http::detail {

Waiter::~Waiter() {
  if (clock_ != nullptr) clock_->forget(timer_);
}

Task<bool> Waiter::wait(Clock::time_point at) {
  if (signalled_) {
    signalled_ = false;
    co_return false;
  }
  if (clock_ != nullptr) {
    timer_.expires_at(SteadyTimer::time_point::max());
    if (at != Clock::time_point::max()) clock_->wake_at(timer_, at);
  } else {
    timer_.expires_at(at);
  }
  waiting_ = true;
  co_await timer_.async_wait(use_task_result);
  waiting_ = false;
  if (clock_ != nullptr) clock_->forget(timer_);
  const bool woken = signalled_;
  signalled_ = false;
  co_return !woken && now() >= at;
}

void Waiter::wake() noexcept {
  signalled_ = true;
  if (waiting_) timer_.cancel();
}

void H2StreamList::push_back(H2Stream& s) noexcept {
  s.send_list = which_;
  s.list_prev = tail_;
  s.list_next = nullptr;
  if (tail_ != nullptr) {
    tail_->list_next = &s;
  } else {
    head_ = &s;
  }
  tail_ = &s;
}

H2Stream* H2StreamList::pop_front() noexcept {
  H2Stream* s = head_;
  if (s != nullptr) remove(*s);
  return s;
}

void H2StreamList::remove(H2Stream& s) noexcept {
  if (s.send_list != which_) return;
  (s.list_prev != nullptr ? s.list_prev->list_next : head_) = s.list_next;
  (s.list_next != nullptr ? s.list_next->list_prev : tail_) = s.list_prev;
  s.list_prev = s.list_next = nullptr;
  s.send_list = H2List::None;
}

void H2StreamList::take_all(H2StreamList& from) noexcept {
  while (H2Stream* s = from.pop_front()) push_back(*s);
}

void H2StreamList::clear() noexcept {
  while (pop_front() != nullptr) {
  }
}

H2Core::H2Core(Executor executor, Handler& handler, asio::ip::tcp::endpoint peer,
               const Http2Options& options)
    : executor_(executor),
      handler_(handler),
      peer_(peer),
      options_(options),
      deadline_(executor, Deadline::Limits{options.send_timeout, options.drain_send_timeout},
                options.clock),
      writer_(executor, options.clock),
      ends_(executor, options.clock),
      pool_(H2StreamPool::of(executor)) {}

H2Core::~H2Core() { give_back_spares(); }

bool H2Core::start() {
  h2::ServerOptions o;
  o.remembered_resets = H2_REMEMBERED_RESETS;
  o.reset_memory = H2_RESET_MEMORY_MS;
  conn_.emplace(static_cast<h2::ServerEvents&>(*this), o);
  if (draining_) begin_drain();
  update_idle();
  return true;
}

bool H2Core::receive(const char* data, std::size_t size) {
  if (!conn_) return false;
  tick_ = writer_.now();
  const auto r = conn_->receive({reinterpret_cast<const std::uint8_t*>(data), size}, tick_);
  if (awaiting_ping_ && conn_ && !conn_->awaiting_drain_ping()) {
    awaiting_ping_ = false;  // the client answered the drain's PING: the last GOAWAY is out
    wake_writer();
  }
  if (!r) {
    // Not HTTP/2 at all, or a client that reads none of the answers to its frames: nothing
    // more is written to it. Other faults leave a GOAWAY to write, after which the connection
    // lingers for a bounded time, as any that sent GOAWAY does.
    const auto kind = r.error().kind();
    if (kind == h2::H2Error::Kind::BadPreface || kind == h2::H2Error::Kind::UnreadControlFrames)
      return false;
    wake_writer();
    return true;
  }
  update_idle();
  return true;
}

void H2Core::park_output() noexcept {
  if (!conn_ || conn_->output_bytes() > 0 || conn_->output_capacity() == 0) return;
  h2::OutputBytes none;
  conn_->take_output(none);
  give_back_write_buffer(std::move(none));
}

void H2Core::unpark_output() {
  if (!conn_ || conn_->output_capacity() > 0) return;
  h2::OutputBytes lent = take_write_buffer();
  conn_->take_output(lent);
}

bool H2Core::wants_read() const noexcept { return conn_ && !conn_->finished(); }

bool H2Core::wants_write() const noexcept {
  return conn_ && (conn_->output_bytes() > 0 || !sendq_.empty());
}

bool H2Core::finished(bool reading_over) const noexcept {
  if (!conn_) return true;
  if (wants_write()) return false;
  return reading_over || conn_->finished();
}

void H2Core::end() {
  if (ended_) return;
  ended_ = true;
  // Queued requests are dropped unheard: nobody is left to answer them.
  while (H2Stream* s = queued_.pop_front()) {
    s->task_running = false;
    --tasks_;
  }
  for (std::size_t i = fresh_head_; i < fresh_.size(); ++i) {
    fresh_[i]->task_running = false;
    --tasks_;
  }
  fresh_.clear();
  fresh_head_ = 0;
  sendq_.clear();
  conn_blocked_.clear();
  held_bytes_ = 0;
  state_bytes_ = 0;
  for (auto& s : streams_) {
    s->open = false;
    s->held = 0;
    s->state_held = 0;
    if (s->counted) {
      s->counted = false;
      --open_streams_;
    }
    s->waiter->wake();
    cancel_task(*s);
  }
  if (windows_ != nullptr) windows_->wake();
  // Streams without a task have nobody to free them later.
  std::erase_if(streams_, [](const auto& s) { return !s->task_running; });
  for (std::size_t i = 0; i < streams_.size(); ++i) streams_[i]->slot = i;
  conn_.reset();
}

}  // namespace kiv::http::detail
