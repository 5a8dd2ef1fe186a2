// The HTTP/2 core's time limits and its end: the idle wait, the drain's GOAWAY and PING, the
// connection's termination, and the watch over answers that a shut window keeps from moving.
// Apart because these run on timers, not on frames.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <memory>
#include <vector>

#include "http2_core.hpp"

namespace kiv::http::detail {

namespace {

using namespace std::chrono_literals;

using h2::ErrorCode;

}  // namespace

void H2Core::shutdown() {
  if (draining_ || ended_) return;
  draining_ = true;
  deadline_.drain();
  if (conn_) begin_drain();
}

void H2Core::begin_drain() noexcept {
  // GOAWAY with the largest stream id and a PING (the machine's drain); the PING's answer, or
  // the time-out, sends the last GOAWAY.
  conn_->shutdown();
  awaiting_ping_ = true;
  idle_armed_ = false;
  deadline_.arm_read(H2_SHUTDOWN_PING_TIMEOUT_MS);
  wake_writer();
}

void H2Core::final_goaway() noexcept {
  if (!awaiting_ping_ || !conn_) return;
  awaiting_ping_ = false;
  conn_->finish_drain();
  wake_writer();
  update_idle();
}

void H2Core::terminate(ErrorCode code) noexcept {
  if (terminated_ || !conn_) return;
  terminated_ = true;
  conn_->terminate(code);
  wake_writer();
}

void H2Core::update_idle() noexcept {
  if (ended_ || lingering_ || awaiting_ping_) return;
  const bool idle = open_streams_ == 0;
  if (idle && !idle_armed_) {
    deadline_.arm_read(options_.idle_timeout);
    idle_armed_ = true;
  } else if (!idle && idle_armed_) {
    deadline_.disarm_read();
    idle_armed_ = false;
  }
}

void H2Core::on_deadline() noexcept {
  if (deadline_.write_expired() || lingering_) {
    cancel_io();
    return;
  }
  if (!deadline_.read_expired() || ended_) return;
  if (awaiting_ping_) {
    final_goaway();
  } else if (idle_armed_ && open_streams_ == 0) {
    idle_armed_ = false;
    terminate(ErrorCode::NoError);
  }
}

bool H2Core::window_starved(const H2Stream& s) const noexcept {
  return !conn_ || conn_->send_window(s.id) == 0;
}

bool H2Core::sending(const H2Stream& s) noexcept {
  if (!s.open || !s.responded || s.end_sent) return false;
  return s.file >= 0 ? s.file_left > 0 : s.piece_taken < s.piece.size();
}

void H2Core::watch_windows() noexcept {
  if (watching_windows_ || options_.send_timeout <= 0ms || ended_) return;
  try {
    asio::co_spawn(executor_, watch_windows(shared_from_this()), asio::detached);
    watching_windows_ = true;
  } catch (...) {
  }
}

Task<void> H2Core::watch_windows(std::shared_ptr<H2Core> self) {
  H2Core& c = *self;
  Waiter windows(c.executor_, c.options_.clock);
  c.windows_ = &windows;
  struct Unwatch {
    H2Core& c;
    ~Unwatch() {
      c.windows_ = nullptr;
      c.watching_windows_ = false;
    }
  } unwatch{c};
  const auto limit = c.options_.send_timeout;
  for (;;) {
    // The earliest time a response that has not moved reaches the send time-out.
    auto due = Waiter::Clock::time_point::max();
    for (const auto& s : c.streams_)
      if (sending(*s)) due = std::min(due, s->progress_at + limit);
    if (c.ended_ || due == Waiter::Clock::time_point::max()) break;
    co_await windows.wait(due);
    if (c.ended_) break;
    const auto now = windows.now();
    std::vector<H2Stream*> starved;
    for (const auto& s : c.streams_) {
      if (!sending(*s) || now < s->progress_at + limit) continue;
      // Nothing of it moved for the send time-out. A socket that takes nothing is the
      // connection's deadline's business; a window the client keeps shut is this one's.
      if (c.window_starved(*s)) {
        starved.push_back(s.get());
      } else {
        s->progress_at = now;
      }
    }
    // Reset after the walk: a reset stream may leave the list.
    for (H2Stream* s : starved) c.reset_stream(*s, ErrorCode::Cancel);
  }
}

}  // namespace kiv::http::detail
