#include "http2_core.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/http/date.hpp"
#include "kiv/http/h2/request_checks.hpp"
#include "literal.hpp"
#include "syntax.hpp"

namespace kiv::http::detail {

namespace {

using namespace std::chrono_literals;

// Streams kept for reuse by one connection.
constexpr std::size_t MAX_SPARE_STREAMS = 16;

using h2::ErrorCode;
using h2::FieldToken;

}  // namespace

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

void H2Stream::recycle(std::uint32_t stream_id) noexcept {
  id = stream_id;
  arena.clear();
  field_texts.clear();
  fields.clear();
  method = path = authority = host = Text{};
  has_method = has_scheme = has_path = has_authority = has_host = false;
  fields_begun = method_connect = method_options = scheme_http = false;
  path_regular = path_asterisk = malformed = resetting = false;
  cookies = 0;
  too_large = false;
  content_length.reset();
  body_received = 0;
  expect_continue = false;
  head = RequestHead{};
  clear_body();
  unconsumed = 0;
  body_read = 0;
  body_end = false;
  body_wanted = true;
  continue_sent = false;
  body_failure.reset();
  // The response was reset when the stream was freed (free_stream), or is a new one.
  piece = {};
  piece_taken = 0;
  held = 0;
  state_held = 0;
  last_piece = false;
  awaiting_budget = false;
  fetched = 0;
  declared.reset();
  file = -1;
  file_offset = file_left = 0;
  responded = false;
  end_sent = false;
  send_list = H2List::None;
  list_prev = list_next = nullptr;
  open = true;
  counted = false;
  task_running = false;
  task_started = false;
  peer_reset = false;
  counted_reset = false;
  abandoned = false;
}

void H2Stream::store_body(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    if (body_head == body_pieces.size() || body_fill == PIECE_BYTES) {
      if (body_head > 0 && body_pieces.size() == body_pieces.capacity()) {
        // The handles of pieces read and given back make room, rather than the list growing
        // for a body that never stops arriving while its reader keeps up.
        body_pieces.erase(body_pieces.begin(),
                          body_pieces.begin() + static_cast<std::ptrdiff_t>(body_head));
        body_head = 0;
      }
      body_pieces.push_back(PieceBuffer::take());
      body_fill = 0;
    }
    const std::size_t n = std::min(data.size(), PIECE_BYTES - body_fill);
    std::memcpy(body_pieces.back().data() + body_fill, data.data(), n);
    body_fill += n;
    data = data.subspan(n);
  }
}

std::string_view H2Stream::lend_body() noexcept {
  const std::size_t end = front_end();
  const std::string_view bytes(body_pieces[body_head].data() + body_at, end - body_at);
  body_at = end;
  return bytes;
}

void H2Stream::drop_read_pieces() noexcept {
  // The last piece goes too once it is read to its end: a stream that waits for more holds
  // no buffer, and the next bytes take one from the pool.
  while (body_head < body_pieces.size() && body_at == front_end()) {
    body_pieces[body_head++].reset();
    body_at = 0;
  }
  if (body_head == body_pieces.size()) clear_body();
}

void H2Stream::clear_body() noexcept {
  body_pieces.clear();
  body_head = 0;
  body_at = 0;
  body_fill = 0;
  lent = 0;
}

Task<Expected<std::string_view, BodyError>> H2Stream::read() {
  using Kind = BodyError::Kind;
  if (body_failure) co_return std::unexpected(BodyError(*body_failure, "request body failed"));
  H2Core& c = *core;
  // The bytes handed out last are done with: they open the client's window again, and the
  // pieces read to their end go back to the pool.
  c.give_back(*this, std::exchange(lent, 0));
  drop_read_pieces();
  for (;;) {
    if (body_unread()) {
      const std::string_view bytes = lend_body();
      lent = bytes.size();
      body_read += bytes.size();
      co_return bytes;
    }
    if (body_end) co_return std::string_view{};
    if (!open || c.ended_) {
      body_failure = Kind::Closed;
      co_return std::unexpected(
          BodyError(Kind::Closed, "client closed the stream before the body's end"));
    }
    if (head.expect_continue && !continue_sent && !responded && c.conn_) {
      continue_sent = true;
      c.block_.clear();
      c.encoder_.begin_block(c.block_);
      c.encoder_.status(c.block_, 100);
      c.conn_->send_headers(id, c.block_, false);
      c.wake_writer();
    }
    // A reader that was cancelled waits no more: the cancellation of a wait only ends that wait,
    // and one emitted between two waits reaches none.
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(BodyError(Kind::Io, "request body read cancelled"));
    }
    const auto timeout = c.options_.body_read_timeout;
    const auto at = timeout > 0ms ? waiter.now() + timeout : Waiter::Clock::time_point::max();
    const bool timed_out = co_await waiter.wait(at);
    if (timed_out && !body_unread() && !body_end && open && !c.ended_) {
      body_failure = Kind::TimedOut;
      co_return std::unexpected(BodyError(Kind::TimedOut, "client body timed out"));
    }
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
      tasks_done_(executor, options.clock),
      windows_(executor, options.clock) {}

H2Core::~H2Core() = default;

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

bool H2Core::produce(h2::OutputBytes& out) {
  if (!conn_) {
    out.clear();
    return true;
  }
  tick_ = writer_.now();
  // The writer comes back for more once its batch is written: those bytes are the kernel's.
  const bool was_over = over_budget();
  writing_bytes_ = 0;
  // One frame per stream per visit: streams whose windows are open share the batch.
  while (conn_->output_bytes() < H2_WRITE_BATCH_BYTES && !sendq_.empty()) {
    H2Stream* s = sendq_.pop_front();
    if (!send_body(*s, H2_WRITE_BATCH_BYTES - conn_->output_bytes())) continue;
    sendq_.push_back(*s);
  }
  conn_->take_output(out);
  writing_bytes_ = out.size();
  if (conn_->draining()) goaway_sent_ = true;
  if (was_over && !over_budget()) budget_freed();
  return true;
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
    s->waiter.wake();
    cancel_task(*s);
  }
  windows_.wake();
  // Streams without a task have nobody to free them later.
  std::erase_if(streams_, [](const auto& s) { return !s->task_running; });
  for (std::size_t i = 0; i < streams_.size(); ++i) streams_[i]->slot = i;
  conn_.reset();
}

Task<void> H2Core::wait_for_tasks() {
  while (tasks_ > 0) co_await tasks_done_.wait(Waiter::Clock::time_point::max());
}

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

H2Stream* H2Core::open_stream(std::uint32_t id) {
  std::unique_ptr<H2Stream> s;
  if (!spare_.empty()) {
    s = std::move(spare_.back());
    spare_.pop_back();
  } else {
    s = std::make_unique<H2Stream>(*this, executor_, options_.clock);
    // Room for a usual request at once, rather than growth step by step.
    s->arena.reserve(512);
    s->field_texts.reserve(16);
    s->fields.reserve(16);
  }
  s->recycle(id);
  H2Stream* raw = s.get();
  raw->slot = streams_.size();
  streams_.push_back(std::move(s));
  return raw;
}

void H2Core::free_stream(H2Stream& s) noexcept {
  if (s.slot >= streams_.size() || streams_[s.slot].get() != &s) return;
  std::unique_ptr<H2Stream> owned = std::move(streams_[s.slot]);
  if (s.slot + 1 != streams_.size()) {
    streams_[s.slot] = std::move(streams_.back());
    streams_[s.slot]->slot = s.slot;
  }
  streams_.pop_back();
  unlist(*owned);
  owned->response.reset();  // files and sources are released now
  owned->clear_body();      // and body pieces: a spare stream holds none
  if (spare_.size() < MAX_SPARE_STREAMS && !ended_) {
    try {
      spare_.push_back(std::move(owned));
    } catch (...) {
      // Out of memory for the spare list: the stream is simply freed.
    }
  }
}

namespace {

// Empty, or white space only. A value that starts with anything else is not: the usual case
// costs one byte's look.
bool blank(std::string_view value) noexcept {
  if (!value.empty() && !syntax::is_ows(value.front())) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return syntax::is_ows(c); });
}

// A regular field's value: no control character, and no white space at either end.
bool value_allowed(std::string_view value) noexcept {
  return syntax::is_value_text(value) &&
         (value.empty() || (!syntax::is_ows(value.front()) && !syntax::is_ows(value.back())));
}

// The token of a response field's name for the names that this server's own answers carry:
// each is a lower-case token, so a name found here needs no test of its bytes, and it is none
// of the names that only HTTP/1.1 framing or the connection may use. Other for the rest.
FieldToken known_response_name(std::string_view name) noexcept {
  using T = FieldToken;
  switch (name.size()) {
    case 4:
      if (is_literal(name, "date")) return T::Date;
      if (is_literal(name, "etag")) return T::ETag;
      if (is_literal(name, "vary")) return T::Vary;
      break;
    case 6:
      if (is_literal(name, "server")) return T::Server;
      break;
    case 7:
      if (is_literal(name, "expires")) return T::Expires;
      break;
    case 8:
      if (is_literal(name, "location")) return T::Location;
      break;
    case 12:
      if (is_literal(name, "content-type")) return T::ContentType;
      break;
    case 13:
      if (is_literal(name, "accept-ranges")) return T::AcceptRanges;
      if (is_literal(name, "last-modified")) return T::LastModified;
      if (is_literal(name, "cache-control")) return T::CacheControl;
      break;
    case 14:
      if (is_literal(name, "content-length")) return T::ContentLength;
      break;
    default:
      break;
  }
  return T::Other;
}

}  // namespace

// Inlined into add_field, and that into the decoder's sink: they run once for every field of
// every request, and a call each costs more than many of the checks. The decoder recognised
// the names it knows while decoding: a token other than Other is a lower-case name already.
[[gnu::always_inline]] inline H2Core::FieldKind H2Core::classify_field(
    H2Stream& s, const h2::DecodedField& field) noexcept {
  using K = FieldKind;
  using T = FieldToken;
  const std::string_view name = field.name;
  const std::string_view value = field.value;
  if (name.empty()) return K::Refused;
  if (name.front() == ':') {
    // Known pseudo-headers only, each once, all before the first regular field, none empty.
    if (s.fields_begun || blank(value)) return K::Refused;
    switch (field.token) {
      case T::Path:
        if (s.has_path || !h2::valid_path(value)) return K::Refused;
        s.has_path = true;
        s.path_regular = value.front() == '/';
        s.path_asterisk = is_literal(value, "*");
        return K::Path;
      case T::Method:
        if (s.has_method) return K::Refused;
        // GET, nearly every request's, is a token: only another method needs the check.
        if (!is_literal(value, "GET") && !h2::valid_method(value)) return K::Refused;
        s.has_method = true;
        s.method_connect = is_literal(value, "CONNECT");
        s.method_options = is_literal(value, "OPTIONS");
        return K::Method;
      case T::Scheme:
        if (s.has_scheme) return K::Refused;
        // The two usual schemes as clients write them are allowed values as they stand.
        if (is_literal(value, "https") || is_literal(value, "http")) {
          s.scheme_http = true;
        } else {
          if (!value_allowed(value)) return K::Refused;
          s.scheme_http = common::iequals(value, "http") || common::iequals(value, "https");
        }
        s.has_scheme = true;
        return K::Scheme;
      case T::Authority:
        if (s.has_authority || !h2::valid_authority(value)) return K::Refused;
        s.has_authority = true;
        return K::Authority;
      default:
        return K::Refused;
    }
  }
  s.fields_begun = true;
  switch (field.token) {
    case T::TE:
      // Only the one value that says the client takes trailers.
      return common::iequals(value, "trailers") ? K::Other : K::Refused;
    case T::Host:
      if (s.has_host || blank(value) || !h2::valid_authority(value)) return K::Refused;
      s.has_host = true;
      return K::Host;
    case T::Cookie:
      return value_allowed(value) ? K::Cookie : K::Refused;
    case T::Expect:
      return value_allowed(value) ? K::Expect : K::Refused;
    case T::Upgrade:
    case T::Connection:
    case T::KeepAlive:
    case T::ProxyConnection:
    case T::TransferEncoding:
      return K::Refused;
    case T::ContentLength:
      if (s.content_length) return K::Refused;  // even a repeat of the same number
      s.content_length = syntax::parse_decimal(value);
      return s.content_length ? K::Other : K::Refused;
    case T::Other:
      // Lower-case tokens only.
      if (!syntax::is_lower_name_text(name)) return K::Refused;
      break;
    default:
      break;
  }
  return value_allowed(value) ? K::Other : K::Refused;
}

bool H2Core::trailer_allowed(std::string_view name, std::string_view value) noexcept {
  return !name.empty() && syntax::all_of(name, syntax::LOWER_TCHAR) && value_allowed(value);
}

bool H2Core::head_complete(H2Stream& s) noexcept {
  if (s.method_connect) {
    // The authority is the target; there is no path to go to.
    if (s.has_scheme || s.has_path || !s.has_authority) return false;
    s.content_length.reset();
    return true;
  }
  // Neither :authority nor Host is needed: a request may have no authority to tell.
  if (!s.has_method || !s.has_path || !s.has_scheme) return false;
  if (s.scheme_http && !s.path_regular && !(s.method_options && s.path_asterisk)) return false;
  // A head that ends the stream has no body, whatever length it claims.
  return !(s.body_end && s.content_length && *s.content_length != 0);
}

[[gnu::always_inline]] inline void H2Core::add_field(H2Stream& s, const h2::DecodedField& field) {
  if (s.malformed) return;
  const FieldKind kind = classify_field(s, field);
  if (kind == FieldKind::Refused) {
    s.malformed = true;
    return;
  }
  const std::string_view name = field.name;
  const std::string_view value = field.value;
  const auto store = [&](std::string_view text) {
    const H2Stream::Text t{static_cast<std::uint32_t>(s.arena.size()),
                           static_cast<std::uint32_t>(text.size())};
    s.arena.append(text);
    return t;
  };
  switch (kind) {
    case FieldKind::Method:
      s.method = store(value);
      return;
    case FieldKind::Path:
      s.path = store(value);
      return;
    case FieldKind::Authority:
      s.authority = store(value);
      return;
    case FieldKind::Scheme:
      return;  // checked, not kept
    default:
      break;
  }
  const H2Stream::Text n = store(name);
  const H2Stream::Text v = store(value);
  s.field_texts.emplace_back(n, v);
  if (kind == FieldKind::Expect) {
    s.expect_continue = common::iequals(value, "100-continue");
  } else if (kind == FieldKind::Host) {
    s.host = v;
  } else if (kind == FieldKind::Cookie) {
    ++s.cookies;
  }
}

bool H2Core::make_head(H2Stream& s) {
  // A Host that names another authority than :authority would let the two parts of the
  // server that read one or the other disagree about the request.
  if (s.has_host && s.has_authority && !common::iequals(s.view(s.host), s.view(s.authority)))
    return false;
  // Cookie crumbs sent as separate fields are one field for whoever reads the request.
  std::optional<H2Stream::Text> cookie;
  if (s.cookies > 1) {
    const std::size_t start = s.arena.size();
    for (const auto& [n, v] : s.field_texts) {
      if (s.view(n) != "cookie") continue;
      if (s.arena.size() > start) s.arena.append("; ");
      s.arena.append(s.view(v));
    }
    cookie = H2Stream::Text{static_cast<std::uint32_t>(start),
                            static_cast<std::uint32_t>(s.arena.size() - start)};
  }
  // Views only now: the arena does not move any more.
  s.fields.clear();
  bool cookie_done = false;
  for (const auto& [n, v] : s.field_texts) {
    const std::string_view name = s.view(n);
    if (cookie && name == "cookie") {
      if (cookie_done) continue;
      cookie_done = true;
      s.fields.push_back({name, s.view(*cookie)});
      continue;
    }
    s.fields.push_back({name, s.view(v)});
  }
  // Whoever reads Host finds the authority there.
  static constexpr std::string_view HOST = "host";
  if (!s.has_host && s.has_authority) s.fields.push_back({HOST, s.view(s.authority)});

  RequestHead& h = s.head;
  h.method = s.view(s.method);
  h.target = s.has_path ? s.view(s.path) : s.view(s.authority);  // CONNECT has no :path
  h.version = Version::Http2;
  h.fields = s.fields;
  h.length = header_block_bytes_;
  if (s.body_end) {
    h.framing = BodyFraming::None;
  } else if (s.content_length) {
    h.framing = BodyFraming::Length;
    h.content_length = *s.content_length;
  } else {
    h.framing = BodyFraming::Chunked;  // a body of unknown length
  }
  h.keep_alive = true;
  h.expect_continue = s.expect_continue && !s.body_end;
  h.upgrade = false;
  h.is_head = h.method == "HEAD";
  return true;
}

void H2Core::request_ready(H2Stream& s, bool end_stream) {
  // Only a complete head stops the idle wait, which is also the wait for a head: a header
  // block that is begun and never finished must not hold the connection open.
  s.counted = true;
  ++open_streams_;
  update_idle();
  s.body_end = end_stream;
  if (s.malformed || !head_complete(s) || (!s.too_large && !make_head(s))) {
    reset_stream(s, ErrorCode::ProtocolError);  // s may be gone
    return;
  }
  ++requests_;
  s.task_running = true;
  ++tasks_;
  fresh_.push_back(&s);
}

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

void H2Core::set_piece(H2Stream& s, std::string_view piece) noexcept {
  release(s, s.held);
  s.piece = piece;
  s.piece_taken = 0;
  if (!s.open || ended_) return;
  s.held = piece.size();
  held_bytes_ += piece.size();
}

void H2Core::release(H2Stream& s, std::size_t bytes) noexcept {
  bytes = std::min(bytes, s.held);
  if (bytes == 0) return;
  s.held -= bytes;
  let_go(bytes, 0);
}

void H2Core::hold_state(H2Stream& s, const StreamBody& body) noexcept {
  if (!s.open || ended_ || body.source == nullptr || s.state_held != 0) return;
  s.state_held = body.source->state_bytes();
  state_bytes_ += s.state_held;
}

void H2Core::release_state(H2Stream& s) noexcept { let_go(0, std::exchange(s.state_held, 0)); }

void H2Core::let_go(std::size_t pieces, std::size_t state) noexcept {
  if (pieces == 0 && state == 0) return;
  const bool was_over = over_budget();
  const bool handlers_were_over = handlers_over_budget();
  held_bytes_ -= pieces;
  state_bytes_ -= state;
  if ((was_over && !over_budget()) || (handlers_were_over && !handlers_over_budget()))
    budget_freed();
}

void H2Core::budget_freed() noexcept {
  if (ended_) return;
  // The bodies that wait to fetch go on, and so do queued requests, started from the event
  // loop (this may be inside the machine's events or produce()).
  for (const auto& t : streams_)
    if (t->awaiting_budget) t->waiter.wake();
  if (queued_.empty() || start_posted_) return;
  try {
    asio::post(executor_, [self = shared_from_this()] {
      self->start_posted_ = false;
      self->launch();
    });
    start_posted_ = true;
  } catch (...) {
    terminate(ErrorCode::InternalError);  // out of memory: queued requests would wait forever
  }
}

void H2Core::stream_closed(H2Stream& s) {
  if (s.send_list == H2List::Held) {
    // Its handler has not started and will not: there is nobody to answer.
    unqueue(s);
    s.task_running = false;
    if (--tasks_ == 0) tasks_done_.wake();
  }
  release(s, s.held);
  release_state(s);
  s.open = false;
  if (s.counted) {
    s.counted = false;
    --open_streams_;
  }
  if (s.unconsumed > 0 && !s.task_running) {
    // What the client sent and nobody will read still counts against the connection's window.
    // A running task may still read it: its bytes go back as the task frees them (give_back),
    // so the body a connection holds stays within its window even across resets.
    if (conn_) conn_->consume(s.id, static_cast<std::size_t>(s.unconsumed));
    s.unconsumed = 0;
  }
  if (s.peer_reset && s.task_running && !s.task_started) {
    // Made and reset before its task could begin (rapid reset): the task will skip the
    // handler, but each such stream still waits in the queue of tasks.
    s.counted_reset = true;
    if (++pending_resets_ > H2_MAX_PENDING_PEER_RESETS) terminate(ErrorCode::EnhanceYourCalm);
  } else if (s.peer_reset && s.task_running) {
    // Reset while its handler works: the handler runs on, out of the count of streams the
    // client may have open. Without a bound, a client could keep any number of them busy.
    s.abandoned = true;
    if (++abandoned_tasks_ > H2_MAX_ABANDONED_TASKS) terminate(ErrorCode::EnhanceYourCalm);
  }
  s.waiter.wake();
  // A task that has begun stops what it awaits (a task not begun yet skips the handler),
  // unless the stream closed because its answer is complete.
  if (!s.end_sent) cancel_task(s);
  update_idle();
  if (!s.task_running) free_stream(s);
}

void H2Core::give_back(H2Stream& s, std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  bytes = std::min(bytes, s.unconsumed);
  s.unconsumed -= bytes;
  if (!conn_ || bytes == 0) return;
  // Of a stream that is gone, only the connection's window opens again.
  conn_->consume(s.id, static_cast<std::size_t>(bytes));
  wake_writer();
}

void H2Core::drop_body(H2Stream& s) noexcept {
  s.body_wanted = false;
  give_back(s, s.unconsumed);
  s.clear_body();
}

void H2Core::reset_stream(H2Stream& s, ErrorCode code) noexcept {
  if (!conn_ || !s.open) return;
  s.resetting = true;
  wake_writer();
  conn_->reset_stream(s.id, code);  // closes the stream: s may be gone now
}

void H2Core::malformed_body(H2Stream& s) noexcept {
  if (s.body_failure == BodyError::Kind::Malformed) return;
  s.body_failure = BodyError::Kind::Malformed;
  s.waiter.wake();
  reset_stream(s, ErrorCode::ProtocolError);
}

void H2Core::body_ended(H2Stream& s) noexcept {
  if (s.content_length && s.body_received != *s.content_length) {
    malformed_body(s);
    return;
  }
  s.body_end = true;
  s.waiter.wake();
}

bool H2Core::window_starved(const H2Stream& s) const noexcept {
  return !conn_ || conn_->send_window(s.id) == 0;
}

// The machine's events.

bool H2Core::on_header_block(std::uint32_t stream_id, void* user,
                             std::span<const std::uint8_t> block, h2::BlockKind kind,
                             bool end_stream) {
  switch (kind) {
    case h2::BlockKind::Request: {
      H2Stream* s = open_stream(stream_id);
      conn_->set_stream_user(stream_id, s);
      // The head's length as the log counts it: the block and one frame header.
      header_block_bytes_ = block.size() + h2::FRAME_HEADER_BYTES;
      const auto decoded =
          decoder_.decode(block, H2_MAX_HEADER_LIST_BYTES,
                          [this, s](const h2::DecodedField& f) { add_field(*s, f); });
      if (!decoded) return false;  // the connection ends, and with it the stream
      s->too_large = decoded->list_too_large;
      request_ready(*s, end_stream);
      return true;
    }
    case h2::BlockKind::Trailers: {
      // Checked and dropped; they end the stream, and carry no pseudo-header.
      bool bad = false;
      const auto decoded =
          decoder_.decode(block, H2_MAX_HEADER_LIST_BYTES, [&bad](const h2::DecodedField& f) {
            if (!trailer_allowed(f.name, f.value)) bad = true;
          });
      if (!decoded) return false;
      auto* s = static_cast<H2Stream*>(user);
      if (s == nullptr) return true;
      if (bad || decoded->list_too_large) {
        malformed_body(*s);
      } else {
        body_ended(*s);
      }
      return true;
    }
    case h2::BlockKind::Discard:
      break;
  }
  // Of a stream refused or reset: decoded only to keep the table in step with the client's.
  return decoder_.decode(block, H2_MAX_HEADER_LIST_BYTES, [](const h2::DecodedField&) {})
      .has_value();
}

void H2Core::on_data(std::uint32_t stream_id, void* user, std::span<const std::uint8_t> data,
                     bool end_stream) {
  auto* s = static_cast<H2Stream*>(user);
  if (s == nullptr) {
    conn_->consume(stream_id, data.size());
    return;
  }
  s->body_received += data.size();
  if (s->content_length && s->body_received > *s->content_length && !s->body_failure) {
    conn_->consume(stream_id, data.size());
    malformed_body(*s);  // s may be gone
    return;
  }
  if (!s->body_wanted || s->body_failure) {
    // Nobody will read it: it goes back to the window at once.
    conn_->consume(stream_id, data.size());
  } else if (!data.empty()) {
    s->store_body(data);
    s->unconsumed += data.size();
    s->waiter.wake();
  }
  if (end_stream) body_ended(*s);
}

void H2Core::on_stream_reset(std::uint32_t, void* user, ErrorCode, bool by_peer) {
  if (by_peer && user != nullptr) static_cast<H2Stream*>(user)->peer_reset = true;
}

void H2Core::on_stream_closed(std::uint32_t, void* user) {
  if (user != nullptr) stream_closed(*static_cast<H2Stream*>(user));
}

void H2Core::on_settings(const h2::PeerSettings& settings) {
  encoder_.set_peer_max_table_size(settings.header_table_size);
  // The streams' send windows may have grown with the initial window.
  queue_every_body();
}

void H2Core::on_window_open(std::uint32_t stream_id, void* user) {
  if (stream_id == 0) {
    queue_conn_blocked();
  } else if (user != nullptr) {
    queue_body(*static_cast<H2Stream*>(user));
  }
}

// Response bodies.

bool H2Core::body_ready(const H2Stream& s) noexcept {
  if (!s.open || !s.responded || s.end_sent || s.resetting) return false;
  if (s.file >= 0) return s.file_left > 0;
  return s.piece_taken < s.piece.size() || s.last_piece;
}

void H2Core::queue_body(H2Stream& s) noexcept {
  if (s.send_list == H2List::Ready || !body_ready(s)) return;
  // An update of the stream's own window changes nothing while the connection's is shut: a
  // client crediting its streams one byte at a time costs no visit each.
  if (s.send_list == H2List::ConnBlocked) {
    if (!conn_ || conn_->connection_send_window() <= 0) return;
    conn_blocked_.remove(s);
  }
  sendq_.push_back(s);
  wake_writer();
}

void H2Core::queue_every_body() noexcept {
  for (const auto& s : streams_) queue_body(*s);
}

void H2Core::queue_conn_blocked() noexcept {
  if (conn_blocked_.empty() || !conn_ || conn_->connection_send_window() <= 0) return;
  sendq_.take_all(conn_blocked_);
  wake_writer();
}

void H2Core::unlist(H2Stream& s) noexcept {
  queued_.remove(s);
  sendq_.remove(s);
  conn_blocked_.remove(s);
}

bool H2Core::may_send_more(H2Stream& s) noexcept {
  if (conn_->send_window(s.id) > 0) return true;
  if (conn_->connection_send_window() <= 0 && body_ready(s)) conn_blocked_.push_back(s);
  return false;
}

namespace {

// Reads into `iov` (whole) at `offset`, in as few calls as the file allows; returns the bytes
// read, fewer on an error or a file that ends sooner.
std::size_t read_fully(int fd, iovec* iov, int count, std::uint64_t offset) noexcept {
  std::size_t total = 0;
  while (count > 0) {
    const ssize_t got = ::preadv(fd, iov, count, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    auto n = static_cast<std::size_t>(got);
    total += n;
    offset += n;
    while (count > 0 && n >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + n;
      iov->iov_len -= n;
    }
  }
  return total;
}

}  // namespace

bool H2Core::send_body(H2Stream& s, std::size_t budget) {
  if (!body_ready(s)) return false;
  const std::uint32_t id = s.id;
  const std::size_t frame = conn_->peer_settings().max_frame_size;
  const std::size_t window = conn_->send_window(id);
  if (s.file >= 0) {
    // Several frames at once, read with one call straight into the output: a copy fewer than
    // through a buffer of the stream's, and one read for the batch rather than one per frame.
    constexpr std::size_t MAX_FRAMES = 8;
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({budget, window, s.file_left}));
    if (n == 0) return may_send_more(s);  // visited again when its window opens
    std::array<std::span<std::uint8_t>, MAX_FRAMES> rooms;
    const std::size_t frames = conn_->prepare_data_frames(id, n, rooms);
    if (frames == 0) return false;
    std::array<iovec, MAX_FRAMES> iov;
    std::size_t want = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      iov[i] = {rooms[i].data(), rooms[i].size()};
      want += rooms[i].size();
    }
    const std::size_t got = read_fully(s.file, iov.data(), static_cast<int>(frames), s.file_offset);
    if (got < want) {
      // An error, or the file shrank under the answer: the frames read whole go, no frame
      // goes out short, and the stream is reset (INTERNAL_ERROR) so that the client cannot
      // take a short body for whole.
      const std::size_t whole = got / frame * frame;
      conn_->commit_data(id, whole, false);
      s.file_offset += whole;
      s.file_left -= whole;
      reset_stream(s, ErrorCode::InternalError);  // s may be gone
      return false;
    }
    s.file_offset += want;
    s.file_left -= want;
    s.progress_at = tick_;
    const bool end = s.file_left == 0;
    s.end_sent = end;
    if (!conn_->commit_data(id, want, end)) {
      // Nothing went out: the client must not wait for a body that will not come.
      s.end_sent = false;
      reset_stream(s, ErrorCode::InternalError);  // s may be gone
      return false;
    }
    // The end closed the stream: s may be gone.
    return !end && may_send_more(s);
  }
  const std::size_t rest = s.piece.size() - s.piece_taken;
  if (rest == 0) {
    // The last piece was empty, or taken before the source said it was the last.
    s.end_sent = true;
    conn_->send_data(id, {}, true);
    return false;
  }
  const std::size_t n = std::min({budget, window, frame, rest});
  if (n == 0) return may_send_more(s);
  const std::span<const std::uint8_t> bytes(
      reinterpret_cast<const std::uint8_t*>(s.piece.data()) + s.piece_taken, n);
  s.piece_taken += n;
  release(s, n);
  s.progress_at = tick_;
  const bool end = n == rest && s.last_piece;
  const bool used_up = n == rest && !s.last_piece;
  s.end_sent = end;
  // The task fetches the next piece and queues the stream again.
  if (used_up) s.waiter.wake();
  conn_->send_data(id, bytes, end);  // the end closes the stream: s may be gone
  if (end || used_up) return false;
  return may_send_more(s);
}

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
  if (tasks_ == 0) tasks_done_.wake();
}

void H2Core::encode_response_headers(H2Stream& s, const ResponsePlan& plan) {
  const Fields& fields = s.response.headers;
  block_.clear();
  encoder_.begin_block(block_);
  // Three digits: respond() has made sure of 100-999.
  encoder_.status(block_, s.response.status);

  // The framing length goes where the answer puts its own content-length, so that the head
  // keeps its maker's order; after the other fields when it has none. A body already at its
  // end needs no length: END_STREAM says it.
  bool length_due =
      plan.framing == ResponsePlan::Framing::Length && !(plan.send_body && plan.length == 0);
  const auto add_length = [&] {
    char text[20];
    char* const end = text + sizeof text;
    char* p = end;
    std::uint64_t v = plan.length;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    encoder_.field(block_, FieldToken::ContentLength,
                   std::string_view(p, static_cast<std::size_t>(end - p)));
    length_due = false;
  };

  // Fields that Connection names are this hop's, wherever they stand.
  std::optional<std::string_view> connection;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const HeaderField f = fields.at(i);
    if (f.name.size() == 10 && common::iequals(f.name, "connection")) connection = f.value;
  }
  bool has_date = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const HeaderField f = fields.at(i);
    const FieldToken known = known_response_name(f.name);
    // A name that is not a token, or a value with a control character (a line break above
    // all), cannot be sent as it is: the field is left out. The value's test is inlined: it
    // runs for every field.
    bool lower = known != FieldToken::Other;
    if (!lower) {
      lower = !f.name.empty() && syntax::all_of(f.name, syntax::LOWER_TCHAR);
      if (!lower && !syntax::is_token(f.name)) continue;
    }
    if (!syntax::word::all_of<syntax::word::surely_value>(f.value, syntax::VALUE)) continue;
    // The engine frames the message and the connection: those fields are its own.
    bool keep = true;
    switch (known) {
      case FieldToken::Date:
        has_date = true;
        break;
      case FieldToken::ContentLength:
        if (length_due) add_length();
        keep = plan.framing == ResponsePlan::Framing::PassThrough;
        break;
      default:
        break;
      case FieldToken::Other:
        switch (f.name.size()) {
          case 2:
            keep = !common::iequals(f.name, "te");
            break;
          case 4:
            has_date = has_date || common::iequals(f.name, "date");
            break;
          case 7:
            keep = !common::iequals(f.name, "upgrade");
            break;
          case 10:
            keep = !common::iequals(f.name, "connection") && !common::iequals(f.name, "keep-alive");
            break;
          case 14:
            if (!common::iequals(f.name, "content-length")) break;
            if (length_due) add_length();
            keep = plan.framing == ResponsePlan::Framing::PassThrough;
            break;
          case 16:
            keep = !common::iequals(f.name, "proxy-connection");
            break;
          case 17:
            keep = !common::iequals(f.name, "transfer-encoding");
            break;
          default:
            break;
        }
        break;
    }
    if (!keep || (connection && list_has(*connection, f.name))) continue;
    if (known != FieldToken::Other) {
      encoder_.field(block_, known, f.value);
    } else if (lower) {
      encoder_.field(block_, f.name, f.value);
    } else {
      name_scratch_.clear();
      for (const char c : f.name) name_scratch_.push_back(common::ascii_lower(c));
      encoder_.field(block_, name_scratch_, f.value);
    }
  }
  if (!has_date) encoder_.field(block_, FieldToken::Date, http_date_now());
  if (length_due) add_length();
}

bool H2Core::respond(H2Stream& s) {
  if (!s.open || s.resetting || !conn_) return false;
  Response& r = s.response;
  // HTTP/2 has no interim final answers and no upgrades.
  if (!r.sendable() || r.status < 200) {
    r.reset();
    r.status = 500;
  }
  const ResponsePlan plan =
      plan_response(r.status, r.headers, body_size(r.body), Version::Http2, s.head.is_head);
  encode_response_headers(s, plan);
  bool body = plan.send_body;
  std::string_view bytes;
  switch (r.body.index()) {
    case 0:  // EmptyBody
      body = false;
      break;
    case 1: {  // BufferBody
      bytes = std::get<BufferBody>(r.body).bytes();
      s.last_piece = true;
      body = body && !bytes.empty();
      break;
    }
    case 2:  // StreamBody
      s.declared = std::get<StreamBody>(r.body).length;
      body = body && s.declared != 0u;
      break;
    case 3: {  // FileBody
      const FileBody& f = std::get<FileBody>(r.body);
      s.file = f.fd();
      s.file_offset = f.offset;
      s.file_left = f.length;
      s.last_piece = true;  // nothing for the task to fetch: frames read the file themselves
      body = body && f.length > 0;
      break;
    }
    default:
      break;
  }
  if (!body) {
    r.body.emplace<EmptyBody>();  // a file closes, a source goes, now
    s.file = -1;
    s.responded = true;
    s.end_sent = true;
    conn_->send_headers(s.id, block_, true);  // closes the stream; its task still holds it
    wake_writer();
    return false;
  }
  if (!conn_->send_headers(s.id, block_, false)) {
    reset_stream(s, ErrorCode::InternalError);
    return false;
  }
  if (!bytes.empty()) set_piece(s, bytes);
  // A source that compresses holds its state while the answer goes out: counted, so that the
  // handlers behind it wait once the connection holds enough of it (as for pieces).
  if (const auto* stream = std::get_if<StreamBody>(&r.body)) hold_state(s, *stream);
  s.responded = true;
  tick_ = writer_.now();  // the handler may have taken its time
  s.progress_at = tick_;
  queue_body(s);
  wake_writer();
  watch_windows();
  return !s.last_piece;
}

Task<void> H2Core::stream_body(H2Stream& s) {
  // Pieces go out as windows allow; the next is fetched when one is used up. The last piece
  // stays with the stream, which outlives the task until its last frame is out.
  for (;;) {
    if (!s.open || s.resetting || !conn_ || s.last_piece) co_return;
    if (s.piece_taken == s.piece.size()) {
      if (over_budget()) {
        // Other streams hold enough answers the client has not taken yet: the next piece
        // waits until their bytes leave.
        s.awaiting_budget = true;
        co_await s.waiter.wait(Waiter::Clock::time_point::max());
        s.awaiting_budget = false;
        continue;
      }
      const bool ok = co_await next_piece(s);
      if (!s.open || !conn_) co_return;
      if (!ok) {
        // The body failed or broke its length: the client must not take it for whole.
        reset_stream(s, ErrorCode::InternalError);
        co_return;
      }
      tick_ = writer_.now();  // so may the source
      s.progress_at = tick_;
      queue_body(s);
      continue;
    }
    co_await s.waiter.wait(Waiter::Clock::time_point::max());
  }
}

bool H2Core::sending(const H2Stream& s) noexcept {
  if (!s.open || !s.responded || s.end_sent) return false;
  return s.file >= 0 ? s.file_left > 0 : s.piece_taken < s.piece.size();
}

void H2Core::watch_windows() {
  if (watching_windows_ || options_.send_timeout <= 0ms || ended_) return;
  watching_windows_ = true;
  asio::co_spawn(executor_, watch_windows(shared_from_this()), asio::detached);
}

Task<void> H2Core::watch_windows(std::shared_ptr<H2Core> self) {
  H2Core& c = *self;
  const auto limit = c.options_.send_timeout;
  for (;;) {
    // The earliest time a response that has not moved reaches the send time-out.
    auto due = Waiter::Clock::time_point::max();
    for (const auto& s : c.streams_)
      if (sending(*s)) due = std::min(due, s->progress_at + limit);
    if (c.ended_ || due == Waiter::Clock::time_point::max()) break;
    co_await c.windows_.wait(due);
    if (c.ended_) break;
    const auto now = c.windows_.now();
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
  c.watching_windows_ = false;
}

Task<bool> H2Core::next_piece(H2Stream& s) {
  set_piece(s, {});
  auto* stream = std::get_if<StreamBody>(&s.response.body);
  if (stream == nullptr) co_return false;
  auto next = co_await stream->source->next();
  if (!next) co_return false;
  if (next->empty()) {
    if (s.declared && s.fetched != *s.declared) co_return false;
    s.last_piece = true;
    // Nothing views a compressing source any more: its state goes now, not with the stream,
    // which may wait for the client's window to send its end.
    if (s.state_held != 0) {
      stream->source.reset();
      release_state(s);
    }
    co_return true;
  }
  s.fetched += next->size();
  if (s.declared && s.fetched > *s.declared) co_return false;
  set_piece(s, *next);
  s.last_piece = s.declared && s.fetched == *s.declared;
  co_return true;
}

}  // namespace kiv::http::detail
