#pragma once

// The state of one HTTP/1.1 connection (see http1_connection.hpp for the behaviour): the
// loop that reads heads and runs exchanges, put together from the parts that can be tested
// alone: the workspace and its read buffer, the request body reader, the response sender,
// the keep-alive decision and the deadline.
//
// Lifecycle: made shared by Http1Connection; run() holds a reference, and so do the
// deadline's pending timer wait, a posted early flush and the client watch, so that they find
// the state after run() has returned. A state that parks (park_with) gives its stream away and
// ends as if the connection had closed; the one that resumes it is a new state.
//
// Cancellation: run() is a task of its own, bound to `cancel_`, so every operation that the
// loop, the handler and the body's source await carries the slot of its cancellation state.
// Nothing reads the socket while a request is handled, so a client that goes away is noticed
// only by watching the socket, and that costs a task, a wait and its cancellation: the watch
// starts only once the exchange really waits, and has waited for a while (client_watch.hpp).
// To learn that without a cost on the exchanges that do not, a marker handler sits in the
// task's slot while the exchange runs: the first operation that the exchange awaits replaces
// it, and its destruction puts the connection in the loop's watch queue.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>

#include "client_watch.hpp"
#include "kiv/http/deadline.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/keep_alive.hpp"
#include "kiv/http/response_writer.hpp"
#include "request_body.hpp"
#include "response_sender.hpp"
#include "workspace.hpp"

namespace kiv::http::detail {

// Input dropped by a lingering close lands here: nothing reads it, so every connection of
// the thread can share it.
char* linger_scratch();
inline constexpr std::size_t LINGER_SCRATCH_BYTES = 65536;

template <class S>
class Http1State final : public std::enable_shared_from_this<Http1State<S>> {
 public:
  Http1State(S stream, Handler& handler, asio::ip::tcp::endpoint peer, Http1Options options)
      : stream_(std::move(stream)),
        handler_(handler),
        peer_(peer),
        options_(options),
        deadline_(stream_.get_executor(),
                  Deadline::Limits{options.send_timeout, options.drain_send_timeout},
                  options.clock),
        sender_(stream_),
        body_(stream_, deadline_, sender_, ws_, options.body_read_timeout),
        watch_queue_(WatchQueue::of(stream_.get_executor())) {}
  ~Http1State() {
    // The marker may still sit in the slot when the loop is torn down with an exchange
    // suspended: its destruction, with `cancel_`, must not start a watch.
    marker_set_ = false;
  }

  // `self` is this state: the task holds it from the moment run() is called, so the
  // caller need not keep anything alive until the task starts. The task is bound to this
  // state's cancellation signal.
  Task<void> run_task(std::shared_ptr<Http1State> self) {
    const Executor executor = stream_.get_executor();
    asio::cancellation_slot slot = cancel_.slot();
    return asio::co_spawn(executor, run(std::move(self)),
                          asio::bind_cancellation_slot(slot, use_task));
  }
  void shutdown(DrainIdle idle);
  std::uint64_t requests() const noexcept { return requests_; }
  void park_with(Http1Parking<S> parking) noexcept { parking_ = parking; }
  void resume(const Http1Parked& parked) noexcept {
    requests_ = parked.requests;
    responses_ = parked.responses;
    resume_head_by_ = parked.head_deadline;
    resumed_ = true;
  }

 private:
  // Sits in the task's cancellation slot while an exchange runs, until an operation the
  // exchange awaits takes the slot (see above).
  struct FirstWait {
    Http1State* state;
    void operator()(asio::cancellation_type_t) noexcept {}
    ~FirstWait() { state->first_wait(); }
  };

  Task<void> run(std::shared_ptr<Http1State> self);
  enum class HeadWait : std::uint8_t {
    Complete,  // a head is parsed
    Idle,      // nothing has arrived: wait until the stream is readable, then call again
    Refused,   // the head is malformed: answer and close
    Ended,     // the client closed, the stream failed or the header deadline passed
    Drained,   // shutdown() while idle between requests
  };

  // Reads until a head is complete. `woken`: called again after the wait of an Idle answer.
  Task<HeadWait> read_head(bool woken);
  Task<bool> exchange();
  Task<void> refuse();
  Task<void> linger_close();
  Task<void> drain_close();
  void hand_over();
  void take_workspace();
  void give_back_workspace() noexcept;
  void flush_soon();
  // Between requests, whether or not one has been answered: a client that has sent nothing
  // (a preconnect) must not hold a stop any longer than one that is done. Until the drain's
  // grace ends, the connection still waits for a head; without one when it waits for its
  // first, and not at all when it has answered and closes at once.
  bool idle_drain() const noexcept {
    if (!draining_) return false;
    if (responses_ == 0) {
      if (options_.drain_waits_for_first) return false;
    } else if (close_idle_) {
      return true;
    }
    return !grace_begun_ || deadline_.now() >= grace_end_;
  }
  // Whether the client has sent bytes that no read has taken: closing then would make the
  // kernel reset the connection.
  bool input_unread() {
    if (ws_ && !ws_->buffer.empty()) return true;
    return stream_.peer_state() == PeerState::Sent;
  }
  void begin_grace() noexcept;
  bool may_park() const noexcept;
  bool try_park();
  static void park_due(void* self) noexcept;
  static void expire(void* self) noexcept { static_cast<Http1State*>(self)->stream_.cancel(); }
  void begin_exchange() noexcept;
  void end_exchange() noexcept;
  void first_wait() noexcept;
  static void watch_due(void* self) noexcept;
  static Task<void> watch_client(std::shared_ptr<Http1State> self, std::uint64_t exchange);

  S stream_;
  Handler& handler_;
  const asio::ip::tcp::endpoint peer_;
  const Http1Options options_;
  Deadline deadline_;
  std::unique_ptr<Workspace> ws_;
  ResponseSender<S> sender_;
  RequestBody<S> body_;
  std::shared_ptr<UpgradeHandle> upgrade_;

  Http1Parking<S> parking_;
  // Of a resumed connection: when the header timeout of the parked one ends.
  Deadline::Clock::time_point resume_head_by_ = Deadline::Clock::time_point::max();

  std::uint64_t requests_ = 0;
  std::uint64_t responses_ = 0;
  Deadline::Clock::time_point grace_end_{};  // of the drain's grace, once it has begun
  bool draining_ = false;
  bool close_idle_ = false;  // the drain closes a connection idle after an answer at once
  bool grace_begun_ = false;
  bool waiting_for_head_ = false;  // a wait for head bytes is pending
  bool head_deadline_armed_ = false;
  bool finished_ = false;
  bool handed_over_ = false;
  bool flush_posted_ = false;
  bool resumed_ = false;   // goes on from a parked connection
  bool park_due_ = false;  // the idle wait was cancelled to park
  bool parked_ = false;    // the stream went to the parking place
  // The parking place refused (bytes wait in the stream: the start of a TLS record): asking
  // again at every tick would wake the connection for nothing until they are read.
  bool park_declined_ = false;

  asio::cancellation_signal cancel_;   // the loop's task is bound to it
  asio::cancellation_slot task_slot_;  // the slot of that task's cancellation state
  bool in_exchange_ = false;
  bool marker_set_ = false;  // FirstWait sits in task_slot_
  bool watching_ = false;    // a watch_client task waits for the socket
  bool cancelled_ = false;   // the client of the exchange in progress went away
  WatchQueue& watch_queue_;
  WatchEntry watch_entry_{&Http1State::watch_due, this};  // listed while the watch is due
  WatchEntry park_entry_{&Http1State::park_due, this};    // listed while idle and parkable
};

template <class S>
Task<void> Http1State<S>::run(std::shared_ptr<Http1State> self) {
  stream_.watch_writes(&deadline_);
  deadline_.start(&Http1State::expire, this, self);
  // A cancelled exchange ends its awaits with operation_aborted, as values: the handler
  // finishes its own way instead of unwinding through every frame.
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  task_slot_ = state.slot();
  if (resumed_) {
    // The wait for this head began before the park: its deadline stays where it was. Armed
    // here, before the first read, so that read_head does not arm it afresh; a drain begun
    // before run() has its grace cap too.
    deadline_.arm_read(options_.header_timeout);
    if (resume_head_by_ != Deadline::Clock::time_point::max()) deadline_.cap_read(resume_head_by_);
    if (grace_begun_) deadline_.cap_read(grace_end_);
    head_deadline_armed_ = true;
  }
  try {
    // The loop is here rather than in a coroutine of its own: every frame on the chain
    // stays allocated while a connection is idle.
    bool more = true;
    // A resumed connection was woken by its stream (or its drain): it reads at once.
    bool woken = resumed_;
    while (more) {
      const HeadWait wait = co_await read_head(woken);
      woken = false;
      switch (wait) {
        case HeadWait::Complete:
          more = co_await exchange();
          break;
        case HeadWait::Idle: {
          // Nothing buffered, nothing to write: wait here, where no other frame is kept,
          // and without the workspace. With a parking place the wait is short: a connection
          // still idle after a tick of the thread's watch queue parks, and then keeps no
          // frame at all. Parking at once would cost a busy keep-alive connection a park and
          // a resumption on most requests: its next request is usually on its way when the
          // read after an answer finds nothing.
          if (may_park()) watch_queue_.enlist(park_entry_, options_.clock);
          waiting_for_head_ = true;
          auto [ec] = co_await stream_.wait_readable();
          waiting_for_head_ = false;
          park_entry_.leave();
          if (park_due_) {
            park_due_ = false;
            if (try_park()) {
              more = false;
              break;
            }
            ec = {};  // the wait was cancelled to park: the stream is fine
          }
          if (idle_drain()) {
            co_await drain_close();
            more = false;
          } else {
            more = !ec && !deadline_.read_expired();
            woken = true;
          }
          break;
        }
        case HeadWait::Refused:
          co_await refuse();
          more = false;
          break;
        case HeadWait::Drained:
          co_await drain_close();
          more = false;
          break;
        case HeadWait::Ended:
          more = false;
          break;
      }
    }
  } catch (...) {
    // A handler or body source that throws ends its connection, nothing more.
  }
  end_exchange();
  finished_ = true;
  deadline_.stop();
  if (upgrade_) upgrade_->fail("connection closed before the upgrade");
  if (!handed_over_ && !parked_) {
    stream_.watch_writes(nullptr);
    stream_.close();
  }
  if (ws_) give_back_workspace();
}

template <class S>
bool Http1State<S>::may_park() const noexcept {
  // A connection that has answered nothing yet stays: its drain (its first request answered
  // as its last whenever it comes, Http1Options::drain_waits_for_first) is its owner's to
  // keep. A draining one stays too: the grace is short, and the drain's rules are this state's.
  return parking_.park != nullptr && responses_ > 0 && !draining_ && !in_exchange_ && !upgrade_ &&
         !watching_ && !park_declined_;
}

template <class S>
void Http1State<S>::park_due(void* self) noexcept {
  Http1State& c = *static_cast<Http1State*>(self);
  if (!c.waiting_for_head_ || c.finished_) return;
  c.park_due_ = true;
  c.stream_.cancel();
}

template <class S>
bool Http1State<S>::try_park() {
  if (!may_park()) return false;
  stream_.watch_writes(nullptr);
  const Http1Parked parked{requests_, responses_, deadline_.read_deadline()};
  if (!parking_.park(parking_.owner, stream_, parked)) {
    stream_.watch_writes(&deadline_);
    park_declined_ = true;
    return false;
  }
  parked_ = true;
  return true;
}

template <class S>
void Http1State<S>::shutdown(DrainIdle idle) {
  if (draining_ || finished_) return;
  draining_ = true;
  close_idle_ = idle == DrainIdle::Close;
  deadline_.drain();
  // The request in progress is answered as the last.
  if (in_exchange_) return;
  // Still waiting for its first request, which it answers as its last whenever it comes.
  if (responses_ == 0 && options_.drain_waits_for_first) return;
  if (responses_ == 0 || !close_idle_) begin_grace();
  if (grace_begun_) return;
  // Without a grace, an idle connection waiting for a head closes at once; one that is in a
  // yield or elsewhere sees `draining_` where it resumes.
  if (waiting_for_head_) stream_.cancel();
}

template <class S>
void Http1State<S>::begin_grace() noexcept {
  if (grace_begun_ || options_.drain_grace <= std::chrono::milliseconds::zero()) return;
  // A connection that has answered and closes at once when idle has no grace to give.
  if (close_idle_ && responses_ > 0) return;
  // A keep-alive client has usually sent its next request already, or is about to: closing
  // under it would fail that request. The grace ends at a fixed time, so nothing the client
  // sends can stretch it; the read deadline brings a wait for a head to its end.
  grace_begun_ = true;
  grace_end_ = deadline_.now() + options_.drain_grace;
  if (head_deadline_armed_) deadline_.cap_read(grace_end_);
}

template <class S>
void Http1State<S>::begin_exchange() noexcept {
  in_exchange_ = true;
  cancelled_ = false;
  if (!task_slot_.is_connected()) return;
  marker_set_ = true;
  task_slot_.emplace<FirstWait>(this);
}

template <class S>
void Http1State<S>::end_exchange() noexcept {
  if (!in_exchange_) return;
  in_exchange_ = false;
  if (marker_set_) {
    // Answered without waiting: the common case costs this and nothing more.
    marker_set_ = false;
    task_slot_.clear();
  }
  // Answered after a short wait: the next most common case.
  watch_entry_.leave();
  if (watching_) {
    // Nothing else waits on the stream between an exchange and the next head.
    watching_ = false;
    stream_.cancel();
  }
}

template <class S>
void Http1State<S>::first_wait() noexcept {
  if (!marker_set_) return;
  marker_set_ = false;
  if (finished_ || watching_) return;
  watch_queue_.enlist(watch_entry_, options_.clock);
}

template <class S>
void Http1State<S>::watch_due(void* self) noexcept {
  Http1State& c = *static_cast<Http1State*>(self);
  if (!c.in_exchange_ || c.finished_ || c.watching_) return;
  std::shared_ptr<Http1State> held = c.weak_from_this().lock();
  if (!held) return;
  c.watching_ = true;
  try {
    asio::co_spawn(c.stream_.get_executor(), watch_client(std::move(held), c.requests_),
                   asio::detached);
  } catch (...) {
    c.watching_ = false;  // out of memory: the request goes unwatched
  }
}

template <class S>
Task<void> Http1State<S>::watch_client(std::shared_ptr<Http1State> self, std::uint64_t exchange) {
  Http1State& c = *self;
  if (!c.in_exchange_ || c.requests_ != exchange || !c.watching_) co_return;
  for (;;) {
    auto [ec] = co_await c.stream_.wait_readable();
    // Cancelled by the end of its exchange (a later one may watch by now), or the stream
    // failed, which the exchange finds out itself.
    if (ec || !c.in_exchange_ || c.requests_ != exchange) co_return;
    const PeerState peer = c.stream_.peer_state();
    // Nothing left to see: woken for bytes that a body read has taken meanwhile.
    if (peer == PeerState::Quiet) continue;
    c.watching_ = false;
    // Bytes: the request's body or a pipelined request, which the client would not send if
    // it were gone; what follows them is learnt when they are read.
    if (peer == PeerState::Sent || c.cancelled_) co_return;
    c.cancelled_ = true;
    c.cancel_.emit(asio::cancellation_type::terminal);
    co_return;
  }
}

template <class S>
void Http1State<S>::take_workspace() {
  if (ws_) return;
  ws_ = Workspace::take();
  sender_.bind(ws_.get());
}

template <class S>
void Http1State<S>::give_back_workspace() noexcept {
  sender_.bind(nullptr);
  Workspace::give_back(std::move(ws_));
}

template <class S>
void Http1State<S>::flush_soon() {
  // The gathered answers go out with the next write, or, should the handler of the next
  // request wait for something, when the loop gets to this.
  if (flush_posted_) return;
  flush_posted_ = true;
  asio::post(stream_.get_executor(), [self = this->shared_from_this()]() noexcept {
    self->flush_posted_ = false;
    if (!self->finished_) self->sender_.flush_without_waiting();
  });
}

template <class S>
Task<typename Http1State<S>::HeadWait> Http1State<S>::read_head(bool woken) {
  using Status = RequestHeadParser::Status;
  for (;;) {
    if (ws_) {
      const Status status = ws_->parser.parse(ws_->buffer.view());
      if (status != Status::Incomplete) {
        if (head_deadline_armed_) deadline_.disarm_read();
        head_deadline_armed_ = false;
        co_return status == Status::Complete ? HeadWait::Complete : HeadWait::Refused;
      }
    }
    // More bytes are needed. Answers still pending go out before the wait.
    if (idle_drain()) co_return HeadWait::Drained;
    if (sender_.has_pending()) {
      const bool flushed = co_await sender_.flush();
      if (!flushed) co_return HeadWait::Ended;
      if (idle_drain()) co_return HeadWait::Drained;
    }
    if (!head_deadline_armed_) {
      // The header timeout runs from here until the head is complete, across idle waits.
      deadline_.arm_read(options_.header_timeout);
      if (grace_begun_) deadline_.cap_read(grace_end_);
      head_deadline_armed_ = true;
    }
    std::error_code ec;
    std::size_t n = 0;
    if (!ws_ || ws_->buffer.empty()) {
      if (responses_ > 0 && !woken) {
        // A keep-alive client sends its next request only once it has our answer, so a read
        // tried at once almost always finds nothing and costs a wasted system call. Letting
        // the loop serve the other ready connections first gives the request time to arrive.
        co_await asio::post(stream_.get_executor(), use_task);
        if (idle_drain()) co_return HeadWait::Drained;
        if (deadline_.read_expired()) co_return HeadWait::Ended;
      }
      woken = false;
      take_workspace();
      std::tie(ec, n) =
          stream_.try_read_some(asio::buffer(ws_->buffer.space(), ws_->buffer.room()));
      if (would_block(ec)) {
        // Idle: nothing buffered, nothing to write. The workspace goes back to the pool
        // while the connection waits.
        give_back_workspace();
        co_return HeadWait::Idle;
      }
    } else {
      ReadBuffer& buffer = ws_->buffer;
      if (buffer.room() == 0) {
        // The parser refuses a head that reaches the limit, so a full buffer is below it.
        if (buffer.capacity() >= READ_BUFFER_MAX_BYTES) co_return HeadWait::Ended;
        auto old = buffer.grow_to(std::min(buffer.capacity() * 2, READ_BUFFER_MAX_BYTES));
        if (old) ws_->parser.relocate(old.get(), buffer.data());
      }
      waiting_for_head_ = true;
      std::tie(ec, n) = co_await stream_.read_some(asio::buffer(buffer.space(), buffer.room()));
      waiting_for_head_ = false;
    }
    // Part of a head that arrives after a drain (or its grace) is dropped with the connection.
    if (idle_drain()) co_return HeadWait::Drained;
    if (ec || n == 0) co_return HeadWait::Ended;
    ws_->buffer.commit(n);
    park_declined_ = false;
  }
}

template <class S>
Task<bool> Http1State<S>::exchange() {
  using Status = RequestHeadParser::Status;
  Workspace& ws = *ws_;
  const RequestHead& head = ws.parser.head();
  body_.begin(head);
  // Body reads get their room now: growing the buffer later would move the head under the
  // handler's views.
  if (const std::size_t want = body_.wanted_capacity(); want > ws.buffer.capacity()) {
    auto old = ws.buffer.grow_to(want);
    if (old) ws.parser.relocate(old.get(), ws.buffer.data());
  }
  upgrade_.reset();
  if (head.upgrade && head.framing == BodyFraming::None)
    upgrade_ = std::make_shared<UpgradeHandle>(stream_.get_executor());
  Response& response = ws.response;
  response.reset();
  ++requests_;
  begin_exchange();
  {
    Request request{head, body_, peer_, upgrade_};
    std::exception_ptr failure;
    try {
      co_await handler_.serve(request, response);
    } catch (...) {
      failure = std::current_exception();
    }
    // A handler that throws because its request was cancelled ends the connection as the
    // cancellation does; any other throw ends it as before.
    if (failure && !cancelled_) std::rethrow_exception(failure);
  }
  if (cancelled_) {
    // The client is gone: no answer is written, and the body's producer stops now.
    end_exchange();
    response.reset();
    co_return false;
  }

  // A response that cannot go out as given is replaced by a bare 500, and the connection
  // ends: whatever the handler meant is unknown.
  const bool refused = !response.sendable() || (response.status == 101 && !upgrade_);
  if (refused) {
    response.reset();
    response.status = 500;
  }
  const Version version = head.version;
  const ResponsePlan plan = plan_response(response.status, response.headers,
                                          body_size(response.body), version, head.is_head);
  ExchangeFacts facts;
  facts.keep_alive_enabled = options_.keep_alive;
  facts.draining = draining_;
  facts.request_keep_alive = head.keep_alive;
  facts.response_close = response.headers.lists("connection", "close");
  facts.response_refused = refused;
  facts.status = response.status;
  facts.upgrade_offered = upgrade_ != nullptr;
  facts.until_close = plan.framing == ResponsePlan::Framing::UntilClose;
  facts.body_done = body_.at_end();
  facts.body_failed = body_.failed();
  facts.continue_pending = body_.continue_pending();
  facts.body_framing = body_.framing();
  facts.body_unbuffered_bytes = body_.unbuffered_bytes();
  const AfterResponse next = after_response(facts);

  // When the next request is already complete in the buffer, this answer may wait to go
  // out with its answer. The head's bytes are not needed any more.
  bool gather = false;
  if (next == AfterResponse::NextRequest) {
    ws.buffer.drop_front(body_.consumed_end());
    ws.parser.reset();
    gather = ws.parser.parse(ws.buffer.view()) != Status::Incomplete;
  }
  body_.answer_started();
  // The last answer of a connection that lingers (which ends its sending side after it) may
  // leave in one write with the end of the stream: TLS sends its close_notify along.
  if constexpr (requires { stream_.end_after_writes(); }) {
    if (next == AfterResponse::Close && options_.linger_timeout > std::chrono::milliseconds::zero())
      stream_.end_after_writes();
  }
  // An answer that goes out at once (a head and a body in memory that the socket takes whole)
  // needs no coroutine frame of the sender's: only what must wait goes through `send`.
  bool sent = false;
  switch (sender_.try_send(response, plan, version, keeps_connection(next), gather)) {
    case ResponseSender<S>::Now::Sent:
      sent = true;
      break;
    case ResponseSender<S>::Now::Failed:
      break;
    case ResponseSender<S>::Now::Pending:
      sent = co_await sender_.flush();
      break;
    case ResponseSender<S>::Now::NotTried:
      sent = co_await sender_.send(response, plan, version, keeps_connection(next), gather);
      break;
  }
  end_exchange();
  response.reset();  // files and sources are released now
  ++responses_;
  if (!sent) co_return false;
  if (sender_.has_pending()) flush_soon();
  // The drain began after this answer had promised the client its next request: that request
  // gets the grace an idle connection gets.
  if (draining_ && keeps_connection(next)) begin_grace();

  switch (next) {
    case AfterResponse::Upgrade:
      hand_over();
      co_return false;
    case AfterResponse::Close:
      co_await linger_close();
      co_return false;
    case AfterResponse::DiscardBodyThenNext: {
      const bool dropped = co_await body_.discard(MAX_DISCARD_BODY_BYTES);
      if (!dropped) {
        if (!body_.lost()) co_await linger_close();
        co_return false;
      }
      ws.buffer.drop_front(body_.consumed_end());
      ws.parser.reset();
      break;
    }
    case AfterResponse::NextRequest:
      break;
  }
  if (upgrade_) {
    upgrade_->fail("connection was not upgraded");
    upgrade_.reset();
  }
  co_return true;
}

template <class S>
Task<void> Http1State<S>::refuse() {
  Workspace& ws = *ws_;
  const std::uint16_t status = ws.parser.error().status();
  if (status == 0) {
    // An HTTP/2 preface: closed without an answer (answers before it still go out).
    co_await sender_.flush();
    co_return;
  }
  Response& response = ws.response;
  response.reset();
  response.status = status;
  handler_.refused(status, response);
  if (!response.sendable() || response.status != status) {
    response.reset();
    response.status = status;
  }
  const ResponsePlan plan =
      plan_response(status, response.headers, body_size(response.body), Version::Http11, false);
  const bool sent = co_await sender_.send(response, plan, Version::Http11, false, false);
  response.reset();
  if (sent) co_await linger_close();
}

template <class S>
Task<void> Http1State<S>::linger_close() {
  if (sender_.has_pending()) {
    const bool flushed = co_await sender_.flush();
    if (!flushed) co_return;
  }
  if (ws_) give_back_workspace();
  if (options_.linger_timeout <= std::chrono::milliseconds::zero()) co_return;
  // Closing with unread input would make the kernel reset the connection, destroying
  // answers the client has not read yet: stop sending, then read and drop until the client
  // closes or the linger time is up, however much it sends meanwhile.
  stream_.shutdown_send();
  deadline_.arm_read(options_.linger_timeout);
  char* scratch = linger_scratch();
  for (;;) {
    auto [ec, n] = co_await stream_.read_some(asio::buffer(scratch, LINGER_SCRATCH_BYTES));
    if (ec || n == 0) break;
  }
  deadline_.disarm_read();
}

template <class S>
Task<void> Http1State<S>::drain_close() {
  // Closing at once an idle connection whose client has sent nothing more destroys nothing:
  // only bytes of its arriving unread would make the kernel reset it under our answers.
  if (responses_ > 0 && !(close_idle_ && !input_unread())) {
    co_await linger_close();
    co_return;
  }
  // Nothing was answered, so there is nothing that a reset could destroy: lingering would only
  // let a silent client hold the stop for the linger time. The sending side is shut (with
  // close_notify under TLS) so that the client sees an orderly end.
  if (ws_) give_back_workspace();
  stream_.shutdown_send();
}

template <class S>
void Http1State<S>::hand_over() {
  std::string leftover(ws_->buffer.view(body_.consumed_end()));
  handed_over_ = true;
  deadline_.stop();
  stream_.watch_writes(nullptr);
  auto handle = std::move(upgrade_);
  handle->complete(Upgraded{AnyStream(std::move(stream_)), std::move(leftover)});
}

}  // namespace kiv::http::detail
