#include "http2_core.hpp"

#include <unistd.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <cstring>

#include "kiv/common/text.hpp"
#include "kiv/http/date.hpp"
#include "syntax.hpp"

namespace kiv::http::detail {

namespace {

using namespace std::chrono_literals;

// The opaque data of the PING that a drain sends: its answer releases the final GOAWAY.
constexpr std::uint8_t DRAIN_PING[8] = {'k', 'i', 'v', 'd', 'r', 'a', 'i', 'n'};

// Streams kept for reuse by one connection.
constexpr std::size_t MAX_SPARE_STREAMS = 16;

std::string_view as_text(const std::uint8_t* data, std::size_t size) noexcept {
  return {reinterpret_cast<const char*>(data), size};
}

struct Callbacks {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
};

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

void H2Stream::recycle(std::int32_t stream_id) noexcept {
  id = stream_id;
  arena.clear();
  field_texts.clear();
  fields.clear();
  method = path = authority = host = Text{};
  has_method = has_scheme = has_path = has_authority = has_host = false;
  fields_begun = method_connect = method_options = scheme_http = false;
  path_regular = path_asterisk = malformed = trailers_bad = resetting = false;
  cookies = 0;
  list_bytes = 0;
  too_large = false;
  content_length.reset();
  body_received = 0;
  expect_continue = false;
  head = RequestHead{};
  incoming.clear();
  reading.clear();
  unconsumed = 0;
  body_read = 0;
  body_end = false;
  body_wanted = true;
  continue_sent = false;
  body_failure.reset();
  // The response was reset when the stream was freed (free_stream), or is a new one.
  header_text.clear();
  nva_count = 0;
  piece = {};
  piece_taken = 0;
  held = 0;
  last_piece = false;
  awaiting_budget = false;
  fetched = 0;
  declared.reset();
  file = -1;
  file_offset = file_left = 0;
  responded = false;
  open = true;
  counted = false;
  task_running = false;
  queued = false;
  task_started = false;
  peer_reset = false;
  counted_reset = false;
  abandoned = false;
}

Task<Expected<std::string_view, BodyError>> H2Stream::read() {
  using Kind = BodyError::Kind;
  if (body_failure) co_return std::unexpected(BodyError(*body_failure, "request body failed"));
  H2Core& c = *core;
  // The piece handed out last is done with: its bytes open the client's window again.
  c.give_back(*this, reading.size());
  reading.clear();
  for (;;) {
    if (!incoming.empty()) {
      reading.swap(incoming);
      body_read += reading.size();
      co_return std::string_view(reading);
    }
    if (body_end) co_return std::string_view{};
    if (!open || c.ended_) {
      body_failure = Kind::Closed;
      co_return std::unexpected(
          BodyError(Kind::Closed, "client closed the stream before the body's end"));
    }
    if (head.expect_continue && !continue_sent && !responded && c.session_ != nullptr) {
      continue_sent = true;
      static const nghttp2_nv interim[] = {
          {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
           const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
           NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE}};
      nghttp2_submit_headers(c.session_, NGHTTP2_FLAG_NONE, id, nullptr, interim, 1, nullptr);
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
    if (timed_out && incoming.empty() && !body_end && open && !c.ended_) {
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

H2Core::~H2Core() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool H2Core::start() {
  static const Callbacks callbacks = [] {
    Callbacks c;
    if (nghttp2_session_callbacks_new(&c.callbacks) != 0) return c;
    auto* cb = c.callbacks;
    nghttp2_session_callbacks_set_on_begin_frame_callback(cb, &on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &on_frame_send);
    nghttp2_session_callbacks_set_send_data_callback(cb, &send_body);
    if (nghttp2_option_new(&c.option) != 0) return c;
    auto* o = c.option;
    // Request bodies count against the window until the handler has read them.
    nghttp2_option_set_no_auto_window_update(o, 1);
    // The request's rules are checked here (classify_field, head_complete, the body's
    // length): nghttp2's own checks would refuse a request without :authority and Host,
    // which HTTP/2 allows.
    nghttp2_option_set_no_http_messaging(o, 1);
    // Closed streams are not kept for the priority tree: keeping them costs every stream's
    // close some tree work and the connection their memory, for priorities that go unused.
    nghttp2_option_set_no_closed_streams(o, 1);
    nghttp2_option_set_max_continuations(o, H2_MAX_CONTINUATIONS);
    nghttp2_option_set_stream_reset_rate_limit(o, H2_RESET_BURST, H2_RESET_RATE_PER_S);
    nghttp2_option_set_max_outbound_ack(o, H2_MAX_QUEUED_ACKS);
    return c;
  }();
  if (callbacks.callbacks == nullptr || callbacks.option == nullptr) return false;
  if (nghttp2_session_server_new2(&session_, callbacks.callbacks, this, callbacks.option) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, H2_MAX_CONCURRENT_STREAMS},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, H2_INITIAL_WINDOW_BYTES},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, H2_MAX_FRAME_BYTES},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, H2_MAX_HEADER_LIST_BYTES},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            H2_CONNECTION_WINDOW_BYTES) != 0)
    return false;
  if (draining_) begin_drain();
  update_idle();
  return true;
}

bool H2Core::receive(const char* data, std::size_t size) {
  if (session_ == nullptr) return false;
  tick_ = writer_.now();
  const ssize_t r =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  if (r < 0) return false;
  update_idle();
  return true;
}

bool H2Core::produce(std::string& out) {
  if (session_ == nullptr) return true;
  tick_ = writer_.now();
  out_ = &out;
  bool ok = true;
  while (out.size() < H2_WRITE_BATCH_BYTES) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  out_ = nullptr;
  return ok;
}

bool H2Core::wants_read() const noexcept {
  return session_ != nullptr && nghttp2_session_want_read(session_) != 0;
}

bool H2Core::wants_write() const noexcept {
  return session_ != nullptr && nghttp2_session_want_write(session_) != 0;
}

bool H2Core::finished(bool reading_over) const noexcept {
  if (session_ == nullptr) return true;
  if (nghttp2_session_want_write(session_) != 0) return false;
  return reading_over || nghttp2_session_want_read(session_) == 0;
}

void H2Core::end() {
  if (ended_) return;
  ended_ = true;
  // Queued requests are dropped unheard: nobody is left to answer them.
  for (H2Stream* s : queued_) {
    s->queued = false;
    s->task_running = false;
    --tasks_;
  }
  queued_.clear();
  for (std::size_t i = fresh_head_; i < fresh_.size(); ++i) {
    fresh_[i]->task_running = false;
    --tasks_;
  }
  fresh_.clear();
  fresh_head_ = 0;
  held_bytes_ = 0;
  for (auto& s : streams_) {
    s->open = false;
    s->held = 0;
    if (s->counted) {
      s->counted = false;
      --open_streams_;
    }
    s->waiter.wake();
    cancel_task(*s);
  }
  windows_.wake();
  // Streams without a task have nobody to free them later.
  forget_opened_stream();
  std::erase_if(streams_, [](const auto& s) { return !s->task_running; });
  if (session_ != nullptr) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
}

Task<void> H2Core::wait_for_tasks() {
  while (tasks_ > 0) co_await tasks_done_.wait(Waiter::Clock::time_point::max());
}

void H2Core::shutdown() {
  if (draining_ || ended_) return;
  draining_ = true;
  deadline_.drain();
  if (session_ != nullptr) begin_drain();
}

void H2Core::begin_drain() noexcept {
  // GOAWAY with the largest stream id says that the connection is going; the PING's answer
  // shows that the client has seen it, so that the final GOAWAY cannot cut off a request
  // that was already on its way.
  nghttp2_submit_shutdown_notice(session_);
  nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, DRAIN_PING);
  awaiting_ping_ = true;
  idle_armed_ = false;
  deadline_.arm_read(H2_SHUTDOWN_PING_TIMEOUT_MS);
  wake_writer();
}

void H2Core::final_goaway() noexcept {
  if (!awaiting_ping_ || session_ == nullptr) return;
  awaiting_ping_ = false;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wake_writer();
  update_idle();
}

void H2Core::terminate(std::uint32_t code) noexcept {
  if (terminated_ || session_ == nullptr) return;
  terminated_ = true;
  nghttp2_session_terminate_session(session_, code);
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
    terminate(NGHTTP2_NO_ERROR);
  }
}

void H2Core::idle_frame() noexcept {
  if (++idle_frames_ > H2_MAX_IDLE_FRAMES) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
}

H2Stream* H2Core::stream_of(std::int32_t id) const noexcept {
  if (session_ == nullptr) return nullptr;
  if (id == opened_id_) return opened_;
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
}

void H2Core::open_stream(std::int32_t id) {
  std::unique_ptr<H2Stream> s;
  if (!spare_.empty()) {
    s = std::move(spare_.back());
    spare_.pop_back();
  } else {
    s = std::make_unique<H2Stream>(*this, executor_, options_.clock);
    // Room for a usual request and response at once, rather than growth step by step.
    s->arena.reserve(512);
    s->field_texts.reserve(16);
    s->fields.reserve(16);
    s->header_text.reserve(128);
    s->nva.reserve(8);
  }
  s->recycle(id);
  H2Stream* raw = s.get();
  streams_.push_back(std::move(s));
  nghttp2_session_set_stream_user_data(session_, id, raw);
  opened_ = raw;
  opened_id_ = id;
}

void H2Core::free_stream(H2Stream& s) noexcept {
  const auto it =
      std::find_if(streams_.begin(), streams_.end(), [&](const auto& p) { return p.get() == &s; });
  if (it == streams_.end()) return;
  std::unique_ptr<H2Stream> owned = std::move(*it);
  *it = std::move(streams_.back());
  streams_.pop_back();
  owned->response.reset();  // files and sources are released now
  if (spare_.size() < MAX_SPARE_STREAMS && !ended_) {
    try {
      spare_.push_back(std::move(owned));
    } catch (...) {
      // Out of memory for the spare list: the stream is simply freed.
    }
  }
}

namespace {

const std::uint8_t* bytes_of(std::string_view text) noexcept {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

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

// `text` is exactly the literal: its size, then fixed-size loads that the compiler makes a
// word comparison or two, where comparing views calls memcmp for every name a field is tried
// against.
template <std::size_t N>
[[gnu::always_inline]] inline bool is_literal(std::string_view text, const char (&lit)[N]) noexcept {
  return text.size() == N - 1 && std::memcmp(text.data(), lit, N - 1) == 0;
}

// What a response field's name is to the HTTP/2 head, for the names that this server's own
// answers carry: each is a lower-case token, so a name found here needs no test of its bytes,
// and it is none of the names that only HTTP/1.1 framing or the connection may use.
enum class KnownName : std::uint8_t { None, Plain, Date, ContentLength };

KnownName known_response_name(std::string_view name) noexcept {
  using K = KnownName;
  switch (name.size()) {
    case 4:
      if (is_literal(name, "date")) return K::Date;
      if (is_literal(name, "etag") || is_literal(name, "vary")) return K::Plain;
      break;
    case 6:
      if (is_literal(name, "server")) return K::Plain;
      break;
    case 7:
      if (is_literal(name, "expires")) return K::Plain;
      break;
    case 8:
      if (is_literal(name, "location")) return K::Plain;
      break;
    case 12:
      if (is_literal(name, "content-type")) return K::Plain;
      break;
    case 13:
      if (is_literal(name, "accept-ranges") || is_literal(name, "last-modified") ||
          is_literal(name, "cache-control"))
        return K::Plain;
      break;
    case 14:
      if (is_literal(name, "content-length")) return K::ContentLength;
      break;
    default:
      break;
  }
  return K::None;
}

}  // namespace

// Inlined into add_field, and that into on_header: they run once for every field of every
// request, and a call each costs more than many of the checks.
[[gnu::always_inline]] inline H2Core::FieldKind H2Core::classify_field(
    H2Stream& s, std::string_view name, std::string_view value) noexcept {
  using K = FieldKind;
  if (name.empty()) return K::Refused;
  if (name.front() == ':') {
    // Known pseudo-headers only, each once, all before the first regular field, none empty.
    if (s.fields_begun || blank(value)) return K::Refused;
    const std::uint8_t* v = bytes_of(value);
    switch (name.size()) {
      case 5:
        if (!is_literal(name, ":path")) break;
        if (s.has_path || nghttp2_check_path(v, value.size()) == 0) return K::Refused;
        s.has_path = true;
        s.path_regular = value.front() == '/';
        s.path_asterisk = is_literal(value, "*");
        return K::Path;
      case 7:
        if (is_literal(name, ":method")) {
          if (s.has_method) return K::Refused;
          // GET, nearly every request's, is a token: only another method needs the check.
          if (!is_literal(value, "GET") && nghttp2_check_method(v, value.size()) == 0)
            return K::Refused;
          s.has_method = true;
          s.method_connect = is_literal(value, "CONNECT");
          s.method_options = is_literal(value, "OPTIONS");
          return K::Method;
        }
        if (is_literal(name, ":scheme")) {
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
        }
        break;
      case 10:
        if (!is_literal(name, ":authority")) break;
        if (s.has_authority || nghttp2_check_authority(v, value.size()) == 0) return K::Refused;
        s.has_authority = true;
        return K::Authority;
      default:
        break;
    }
    return K::Refused;
  }
  s.fields_begun = true;
  // The names looked for here are lower-case tokens themselves: one that matches needs no
  // test of its bytes, and the usual names that clients send are among them.
  switch (name.size()) {
    case 2:
      // Only the one value that says the client takes trailers.
      if (is_literal(name, "te")) return common::iequals(value, "trailers") ? K::Other : K::Refused;
      break;
    case 4:
      if (!is_literal(name, "host")) break;
      if (s.has_host || blank(value) || nghttp2_check_authority(bytes_of(value), value.size()) == 0)
        return K::Refused;
      s.has_host = true;
      return K::Host;
    case 6:
      if (is_literal(name, "accept")) return value_allowed(value) ? K::Other : K::Refused;
      if (is_literal(name, "cookie")) return value_allowed(value) ? K::Cookie : K::Refused;
      if (is_literal(name, "expect")) return value_allowed(value) ? K::Expect : K::Refused;
      break;
    case 7:
      if (is_literal(name, "upgrade")) return K::Refused;
      break;
    case 10:
      if (is_literal(name, "user-agent")) return value_allowed(value) ? K::Other : K::Refused;
      if (is_literal(name, "connection") || is_literal(name, "keep-alive")) return K::Refused;
      break;
    case 14:
      if (!is_literal(name, "content-length")) break;
      if (s.content_length) return K::Refused;  // even a repeat of the same number
      s.content_length = syntax::parse_decimal(value);
      return s.content_length ? K::Other : K::Refused;
    case 15:
      if (is_literal(name, "accept-encoding") || is_literal(name, "accept-language"))
        return value_allowed(value) ? K::Other : K::Refused;
      break;
    case 16:
      if (is_literal(name, "proxy-connection")) return K::Refused;
      break;
    case 17:
      if (is_literal(name, "transfer-encoding")) return K::Refused;
      break;
    default:
      break;
  }
  // Lower-case tokens only.
  if (!syntax::is_lower_name_text(name)) return K::Refused;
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

[[gnu::always_inline]] inline void H2Core::add_field(H2Stream& s, std::string_view name,
                                                    std::string_view value) {
  if (s.malformed) return;
  const FieldKind kind = classify_field(s, name, value);
  if (kind == FieldKind::Refused) {
    s.malformed = true;
    return;
  }
  s.list_bytes += name.size() + value.size() + 32;
  if (s.list_bytes > H2_MAX_HEADER_LIST_BYTES) s.too_large = true;
  if (s.too_large) return;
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
    reset_stream(s, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  ++requests_;
  s.task_running = true;
  ++tasks_;
  fresh_.push_back(&s);
}

bool H2Core::has_ready() const noexcept {
  if (ended_) return false;
  return fresh_head_ < fresh_.size() || (!queued_.empty() && !over_budget());
}

H2Stream* H2Core::next_ready() noexcept {
  if (ended_) return nullptr;
  if (!queued_.empty() && !over_budget()) {
    H2Stream* s = queued_.front();
    queued_.erase(queued_.begin());
    s->queued = false;
    return s;
  }
  while (fresh_head_ < fresh_.size()) {
    H2Stream* s = fresh_[fresh_head_++];
    if (fresh_head_ == fresh_.size()) {
      fresh_.clear();
      fresh_head_ = 0;
    }
    if (s->open && (over_budget() || !queued_.empty())) {
      try {
        queued_.push_back(s);
        s->queued = true;
        continue;
      } catch (...) {
        // Out of memory for the queue: the request is served rather than forgotten.
      }
    }
    return s;
  }
  return nullptr;
}

void H2Core::launch() {
  while (has_ready()) {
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
    asio::co_spawn(executor_, run_streams(std::move(self), runner),
                   asio::bind_cancellation_slot(runner->cancel.slot(), std::move(done)));
  }
}

Task<void> H2Core::run_streams(std::shared_ptr<H2Core> self, H2Runner* runner) {
  H2Core& c = *self;
  // A cancelled stream's awaits end with operation_aborted, as values: the handler finishes
  // its own way instead of unwinding through every frame.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (H2Stream* s = c.next_ready()) {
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

void H2Core::unqueue(H2Stream& s) noexcept {
  std::erase(queued_, &s);
  s.queued = false;
}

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
  const bool was_over = over_budget();
  s.held -= bytes;
  held_bytes_ -= bytes;
  if (!was_over || over_budget() || ended_) return;
  // Below the bound again: the bodies that wait to fetch go on, and so do queued requests,
  // started from the event loop (this may be inside nghttp2's callbacks).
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
    terminate(NGHTTP2_INTERNAL_ERROR);  // out of memory: queued requests would wait forever
  }
}

void H2Core::stream_closed(H2Stream& s) {
  if (s.queued) {
    // Its handler has not started and will not: there is nobody to answer.
    unqueue(s);
    s.task_running = false;
    if (--tasks_ == 0) tasks_done_.wake();
  }
  if (&s == opened_) forget_opened_stream();
  release(s, s.held);
  s.open = false;
  if (s.counted) {
    s.counted = false;
    --open_streams_;
  }
  if (s.unconsumed > 0 && !s.task_running) {
    // What the client sent and nobody will read still counts against the connection's window.
    // A running task may still read it: its bytes go back as the task frees them (give_back),
    // so the body a connection holds stays within its window even across resets.
    nghttp2_session_consume_connection(session_, static_cast<std::size_t>(s.unconsumed));
    s.unconsumed = 0;
  }
  if (s.peer_reset && s.task_running && !s.task_started) {
    // Made and reset before its task could begin (rapid reset): the task will skip the
    // handler, but each such stream still waits in the queue of tasks.
    s.counted_reset = true;
    if (++pending_resets_ > H2_MAX_PENDING_PEER_RESETS) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
  } else if (s.peer_reset && s.task_running) {
    // Reset while its handler works: the handler runs on, out of the count of streams the
    // client may have open. Without a bound, a client could keep any number of them busy.
    s.abandoned = true;
    if (++abandoned_tasks_ > H2_MAX_ABANDONED_TASKS) terminate(NGHTTP2_ENHANCE_YOUR_CALM);
  }
  s.waiter.wake();
  // A task that has begun stops what it awaits (a task not begun yet skips the handler).
  cancel_task(s);
  update_idle();
  if (!s.task_running) free_stream(s);
}

void H2Core::give_back(H2Stream& s, std::uint64_t bytes) noexcept {
  if (bytes == 0) return;
  bytes = std::min(bytes, s.unconsumed);
  s.unconsumed -= bytes;
  if (session_ == nullptr || bytes == 0) return;
  if (s.open) {
    nghttp2_session_consume(session_, s.id, static_cast<std::size_t>(bytes));
  } else {
    nghttp2_session_consume_connection(session_, static_cast<std::size_t>(bytes));
  }
  wake_writer();
}

void H2Core::drop_body(H2Stream& s) noexcept {
  s.body_wanted = false;
  give_back(s, s.unconsumed);
  s.incoming.clear();
  s.reading.clear();
}

void H2Core::reset_stream(H2Stream& s, std::uint32_t code) noexcept {
  if (session_ == nullptr || !s.open) return;
  s.resetting = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  wake_writer();
}

void H2Core::malformed_body(H2Stream& s) noexcept {
  if (s.body_failure == BodyError::Kind::Malformed) return;
  s.body_failure = BodyError::Kind::Malformed;
  reset_stream(s, NGHTTP2_PROTOCOL_ERROR);
  s.waiter.wake();
}

void H2Core::body_ended(H2Stream& s) noexcept {
  if (s.content_length && s.body_received != *s.content_length) {
    malformed_body(s);
    return;
  }
  s.body_end = true;
  s.waiter.wake();
}

bool H2Core::stale_headers(std::int32_t stream_id) const noexcept {
  if (session_ == nullptr || stream_id <= 0 || stream_id > last_opened_ || stream_id % 2 == 0)
    return false;
  // One nghttp2 still holds takes the frame itself: trailers, or an error of its own.
  if (nghttp2_stream* st = nghttp2_session_find_stream(session_, stream_id);
      st != nullptr && nghttp2_stream_get_state(st) != NGHTTP2_STREAM_STATE_CLOSED)
    return false;
  for (const ResetStream& r : resets_)
    if (r.id == stream_id && tick_ < r.at + H2_RESET_MEMORY_MS) return false;
  return true;
}

bool H2Core::window_starved(const H2Stream& s) const noexcept {
  return nghttp2_session_get_stream_remote_window_size(session_, s.id) <= 0 ||
         nghttp2_session_get_remote_window_size(session_) <= 0;
}

// nghttp2 callbacks.

int H2Core::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* c = static_cast<H2Core*>(user);
  if (hd->type == NGHTTP2_HEADERS) {
    c->header_block_bytes_ = hd->length + 9;
    // A stream id goes only up: a HEADERS frame on a stream that was used and is gone is no
    // request nor trailer of an open one. nghttp2 drops such a frame without a word.
    if (c->stale_headers(hd->stream_id)) c->terminate(NGHTTP2_PROTOCOL_ERROR);
  } else if (hd->type == NGHTTP2_CONTINUATION) {
    c->header_block_bytes_ += hd->length + 9;
  } else if (hd->type == NGHTTP2_PRIORITY) {
    // Counted as it arrives: nghttp2 passes on no PRIORITY frame for a stream it has forgotten.
    c->idle_frame();
  }
  return 0;
}

int H2Core::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = static_cast<H2Core*>(user);
  c->last_opened_ = std::max(c->last_opened_, frame->hd.stream_id);
  try {
    c->open_stream(frame->hd.stream_id);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;  // out of memory: the connection ends
  }
  return 0;
}

int H2Core::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                      std::uint8_t, void* user) {
  auto* c = static_cast<H2Core*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = c->stream_of(frame->hd.stream_id);
  if (s == nullptr) return 0;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // Trailers are checked and dropped; their size is bounded by the frames that may carry
    // them.
    if (!trailer_allowed(as_text(name, name_length), as_text(value, value_length)))
      s->trailers_bad = true;
    return 0;
  }
  try {
    c->add_field(*s, as_text(name, name_length), as_text(value, value_length));
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Core::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Core*>(user);
  const std::uint8_t flags = frame->hd.flags;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      H2Stream* s = c->stream_of(frame->hd.stream_id);
      if (s == nullptr) break;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        try {
          c->request_ready(*s, (flags & NGHTTP2_FLAG_END_STREAM) != 0);
        } catch (...) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      } else if (s->trailers_bad || (flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        c->malformed_body(*s);  // trailers end the stream, and carry no pseudo-header
      } else {
        c->body_ended(*s);
      }
      break;
    }
    case NGHTTP2_DATA: {
      if ((flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        if (H2Stream* s = c->stream_of(frame->hd.stream_id); s != nullptr) c->body_ended(*s);
      } else if (frame->hd.length <= frame->data.padlen) {
        c->idle_frame();  // neither data nor the end of the stream
      }
      break;
    }
    case NGHTTP2_PING:
      if ((flags & NGHTTP2_FLAG_ACK) == 0) {
        c->idle_frame();
      } else if (std::memcmp(frame->ping.opaque_data, DRAIN_PING, sizeof DRAIN_PING) == 0) {
        c->final_goaway();
      }
      break;
    case NGHTTP2_SETTINGS:
      if ((flags & NGHTTP2_FLAG_ACK) == 0) c->idle_frame();
      break;
    case NGHTTP2_RST_STREAM:
      if (H2Stream* s = c->stream_of(frame->hd.stream_id); s != nullptr) s->peer_reset = true;
      break;
    default:
      break;
  }
  return 0;
}

int H2Core::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                          const std::uint8_t* data, std::size_t length, void* user) {
  auto* c = static_cast<H2Core*>(user);
  H2Stream* s = c->stream_of(stream_id);
  if (s != nullptr) {
    s->body_received += length;
    if (s->content_length && s->body_received > *s->content_length && !s->body_failure)
      c->malformed_body(*s);
  }
  if (s == nullptr || !s->body_wanted || s->body_failure) {
    // Nobody will read it: it goes back to the window at once.
    nghttp2_session_consume(session, stream_id, length);
    return 0;
  }
  try {
    s->incoming.append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  s->unconsumed += length;
  s->waiter.wake();
  return 0;
}

int H2Core::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* c = static_cast<H2Core*>(user);
  if (H2Stream* s = c->stream_of(stream_id); s != nullptr) c->stream_closed(*s);
  return 0;
}

int H2Core::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Core*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_RST_STREAM: {
      c->resets_[c->next_reset_] = {frame->hd.stream_id, c->tick_};
      c->next_reset_ = (c->next_reset_ + 1) % c->resets_.size();
      // Resets for the client's own faults; CANCEL and INTERNAL_ERROR are this side's.
      const std::uint32_t code = frame->rst_stream.error_code;
      if (code != NGHTTP2_NO_ERROR && code != NGHTTP2_CANCEL && code != NGHTTP2_INTERNAL_ERROR &&
          ++c->error_resets_ > H2_MAX_ERROR_RESETS)
        c->terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      break;
    }
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) break;
      c->idle_frames_ = 0;
      // The answer is complete before the request: the client need not send the rest of
      // its body, and a stream it never ends would otherwise stay open.
      if (H2Stream* s = c->stream_of(frame->hd.stream_id); s != nullptr && !s->body_end)
        nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
      break;
    case NGHTTP2_GOAWAY:
      c->goaway_sent_ = true;
      break;
    default:
      break;
  }
  return 0;
}

ssize_t H2Core::read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (s->file >= 0) {
    // The frame's bytes are read when it is written (send_body): only its length is told.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, s->file_left));
    if (n == s->file_left) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  const std::size_t available = s->piece.size() - s->piece_taken;
  if (available == 0) {
    if (s->last_piece) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->waiter.wake();  // the task fetches the next piece and resumes the stream
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, available);
  if (n == available && s->last_piece) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

namespace {

// Reads exactly `size` bytes at `offset`; false on an error or a file that ends sooner.
bool read_exactly(int fd, char* to, std::size_t size, std::uint64_t offset) noexcept {
  while (size > 0) {
    const ssize_t got = ::pread(fd, to, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    to += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace

int H2Core::send_body(nghttp2_session*, nghttp2_frame*, const std::uint8_t* frame_head,
                      std::size_t length, nghttp2_data_source* source, void* user) {
  auto* c = static_cast<H2Core*>(user);
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::string& out = *c->out_;
  // No padding is asked for, so there is none to write: the header, then the bytes.
  if (s->file >= 0) {
    // Read straight into the batch, a copy fewer than through a buffer of the stream's. The
    // batch has room for it: it is paused once it reaches H2_WRITE_BATCH_BYTES.
    const std::size_t start = out.size();
    const std::size_t end = start + 9 + length;
    bool whole = false;
    try {
      // The size is its own, not the one handed to the operation: when the string grows,
      // this library passes its new capacity there.
      out.resize_and_overwrite(end, [&](char* p, std::size_t) {
        std::memcpy(p + start, frame_head, 9);
        whole = read_exactly(s->file, p + start + 9, length, s->file_offset);
        return whole ? end : start;
      });
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (!whole) {
      // An error, or the file shrank under the answer: the frame is cut, and the stream is
      // reset (INTERNAL_ERROR) so that the client cannot take a short body for whole.
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    s->file_offset += length;
    s->file_left -= length;
  } else {
    try {
      out.append(reinterpret_cast<const char*>(frame_head), 9);
      out.append(s->piece.data() + s->piece_taken, length);
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    s->piece_taken += length;
    c->release(*s, length);
    if (s->piece_taken == s->piece.size() && !s->last_piece) s->waiter.wake();
  }
  s->progress_at = c->tick_;
  return out.size() >= H2_WRITE_BATCH_BYTES ? NGHTTP2_ERR_PAUSE : 0;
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
    reset_stream(s, NGHTTP2_INTERNAL_ERROR);
  } else {
    try {
      // A streamed answer may still read the request body (a relay in both directions):
      // what is left of the body is dropped only once the answer is all handed over.
      if (respond(s)) co_await stream_body(s);
    } catch (...) {
      reset_stream(s, NGHTTP2_INTERNAL_ERROR);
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

void H2Core::make_response_headers(H2Stream& s, const ResponsePlan& plan) {
  const Fields& fields = s.response.headers;
  // nghttp2 reads the names and values when the frame is written, not when it is submitted:
  // what is not the response's own storage lives in the stream until then. Lower-cased copies
  // of names go to header_text, which must not move once nva points into it: the response's
  // text is the most they can take.
  s.header_text.clear();
  s.header_text.reserve(fields.text_bytes());
  if (s.nva.size() < fields.size() + 3) s.nva.resize(fields.size() + 3);
  nghttp2_nv* nv = s.nva.data();
  std::size_t count = 0;
  const auto add = [&](std::string_view name, std::string_view value) {
    nv[count++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
  };
  // Three digits: respond() has made sure of 100-999.
  const unsigned status = s.response.status;
  const unsigned hundreds = status / 100 % 10, rest = status % 100;
  s.status_text[0] = static_cast<char>('0' + hundreds);
  s.status_text[1] = static_cast<char>('0' + rest / 10);
  s.status_text[2] = static_cast<char>('0' + rest % 10);
  add(":status", std::string_view(s.status_text, 3));

  // The framing length goes where the answer puts its own content-length, so that the head
  // keeps its maker's order; after the other fields when it has none. A body already at its
  // end needs no length: END_STREAM says it.
  bool length_due =
      plan.framing == ResponsePlan::Framing::Length && !(plan.send_body && plan.length == 0);
  const auto add_length = [&] {
    char* const end = s.length_text + sizeof s.length_text;
    char* p = end;
    std::uint64_t v = plan.length;
    do {
      *--p = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    add("content-length", std::string_view(p, static_cast<std::size_t>(end - p)));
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
    const KnownName known = known_response_name(f.name);
    // A name that is not a token, or a value with a control character (a line break above
    // all), cannot be sent as it is: the field is left out. The value's test is inlined: it
    // runs for every field.
    bool lower = known != KnownName::None;
    if (!lower) {
      lower = !f.name.empty() && syntax::all_of(f.name, syntax::LOWER_TCHAR);
      if (!lower && !syntax::is_token(f.name)) continue;
    }
    if (!syntax::word::all_of<syntax::word::surely_value>(f.value, syntax::VALUE)) continue;
    // The engine frames the message and the connection: those fields are its own.
    bool keep = true;
    switch (known) {
      case KnownName::Plain:
        break;
      case KnownName::Date:
        has_date = true;
        break;
      case KnownName::ContentLength:
        if (length_due) add_length();
        keep = plan.framing == ResponsePlan::Framing::PassThrough;
        break;
      case KnownName::None:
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
    if (lower) {
      add(f.name, f.value);  // the response's own storage outlives the frame
      continue;
    }
    const std::size_t at = s.header_text.size();
    for (const char c : f.name) s.header_text.push_back(common::ascii_lower(c));
    add(std::string_view(s.header_text.data() + at, f.name.size()), f.value);
  }
  if (!has_date) {
    // The thread's date text changes every second and the frame may leave later: a copy.
    const std::string_view date = http_date_now();
    std::size_t n = sizeof s.date_text;
    if (date.size() == n) {
      std::memcpy(s.date_text, date.data(), sizeof s.date_text);  // the usual: one fixed copy
    } else {
      n = std::min(date.size(), n);
      std::memcpy(s.date_text, date.data(), n);
    }
    add("date", std::string_view(s.date_text, n));
  }
  if (length_due) add_length();
  s.nva_count = count;
}

bool H2Core::respond(H2Stream& s) {
  if (!s.open || s.resetting || session_ == nullptr) return false;
  Response& r = s.response;
  // HTTP/2 has no interim final answers and no upgrades.
  if (!r.sendable() || r.status < 200) {
    r.reset();
    r.status = 500;
  }
  const ResponsePlan plan =
      plan_response(r.status, r.headers, body_size(r.body), Version::Http2, s.head.is_head);
  make_response_headers(s, plan);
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
    nghttp2_submit_response(session_, s.id, s.nva.data(), s.nva_count, nullptr);
    s.responded = true;
    wake_writer();
    return false;
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &s;
  provider.read_callback = &read_body;
  if (nghttp2_submit_response(session_, s.id, s.nva.data(), s.nva_count, &provider) != 0) {
    reset_stream(s, NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  if (!bytes.empty()) set_piece(s, bytes);
  s.responded = true;
  tick_ = writer_.now();  // the handler may have taken its time
  s.progress_at = tick_;
  wake_writer();
  watch_windows();
  return !s.last_piece;
}

Task<void> H2Core::stream_body(H2Stream& s) {
  // Pieces go out as nghttp2 takes them; the next is fetched when one is used up. The last
  // piece stays with the stream, which outlives the task until nghttp2 closes it.
  for (;;) {
    if (!s.open || s.resetting || session_ == nullptr || s.last_piece) co_return;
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
      if (!s.open || session_ == nullptr) co_return;
      if (!ok) {
        // The body failed or broke its length: the client must not take it for whole.
        reset_stream(s, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      tick_ = writer_.now();  // so may the source
      s.progress_at = tick_;
      nghttp2_session_resume_data(session_, s.id);
      wake_writer();
      continue;
    }
    co_await s.waiter.wait(Waiter::Clock::time_point::max());
  }
}

bool H2Core::sending(const H2Stream& s) noexcept {
  if (!s.open || !s.responded) return false;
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
    for (const auto& s : c.streams_) {
      if (!sending(*s) || now < s->progress_at + limit) continue;
      // Nothing of it moved for the send time-out. A socket that takes nothing is the
      // connection's deadline's business; a window the client keeps shut is this one's.
      if (c.window_starved(*s)) {
        c.reset_stream(*s, NGHTTP2_CANCEL);
      } else {
        s->progress_at = now;
      }
    }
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
    co_return true;
  }
  s.fetched += next->size();
  if (s.declared && s.fetched > *s.declared) co_return false;
  set_piece(s, *next);
  s.last_piece = s.declared && s.fetched == *s.declared;
  co_return true;
}

}  // namespace kiv::http::detail
