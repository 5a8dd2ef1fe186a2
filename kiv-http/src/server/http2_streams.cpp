// The HTTP/2 core's table of streams and the intake of requests: a stream made or reused for
// each request, its header block checked field by field into a head, and its end. Apart from
// the rest because the checks of a head run once for every field of every request, and the
// table is what every other part of the core looks streams up in.

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "http2_core.hpp"
#include "kiv/common/text.hpp"
#include "kiv/http/h2/request_checks.hpp"
#include "literal.hpp"
#include "syntax.hpp"

namespace kiv::http::detail {

namespace {

// Streams kept for reuse by one connection.
constexpr std::uint8_t MAX_SPARE_STREAMS = 16;

using h2::ErrorCode;
using h2::FieldToken;

}  // namespace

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

asio::execution_context::id H2StreamPool::id;

H2StreamPool::H2StreamPool(asio::execution_context& context)
    : asio::execution_context::service(context) {}

H2StreamPool::~H2StreamPool() { clear(); }

H2StreamPool& H2StreamPool::of(const Executor& executor) {
  return asio::use_service<H2StreamPool>(asio::query(executor, asio::execution::context));
}

std::unique_ptr<H2Stream> H2StreamPool::take() noexcept {
  std::unique_ptr<H2Stream> s(head_);
  if (s != nullptr) {
    head_ = s->list_next;
    s->list_next = nullptr;
    --count_;
  }
  return s;
}

void H2StreamPool::keep(H2Stream* first, H2Stream* last, std::size_t count) noexcept {
  last->list_next = head_;
  head_ = first;
  count_ += count;
  // Once the loop is shutting down, what its last connections give back is freed at once.
  const std::size_t bound = shut_down_ ? 0 : MAX_STREAMS;
  while (count_ > bound) static_cast<void>(take());
}

void H2StreamPool::clear() noexcept {
  while (auto s = take()) {
  }
}

H2Stream* H2Core::open_stream(std::uint32_t id) {
  std::unique_ptr<H2Stream> s;
  if (spare_ != nullptr) {
    s.reset(spare_);
    spare_ = spare_->list_next;
    --spare_count_;
  } else {
    s = pool_.take();
    if (s == nullptr) {
      s = std::make_unique<H2Stream>();
      // Room for a usual request at once, rather than growth step by step.
      s->arena.reserve(512);
      s->field_texts.reserve(16);
      s->fields.reserve(16);
    }
    // A kept timer follows the real clock and is the loop's, and so this connection's too.
    if (!s->bound() || options_.clock != nullptr) {
      s->bind(*this, executor_, options_.clock);
    } else {
      s->core = this;
    }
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
  if (spare_count_ < MAX_SPARE_STREAMS) {
    if (spare_ == nullptr) spare_tail_ = owned.get();
    owned->list_next = spare_;
    spare_ = owned.release();
    ++spare_count_;
  }
  // The last stream gone, the connection keeps none: the next request takes one from the loop
  // as cheaply as from here.
  if (streams_.empty() || ended_) give_back_spares();
}

void H2Core::give_back_spares() noexcept {
  if (spare_ == nullptr) return;
  // A wait that follows a manual clock (a test's) would outlive the clock in the loop's
  // keeping: such a record keeps no timer. The others go as they are, in one step.
  if (options_.clock != nullptr)
    for (H2Stream* s = spare_; s != nullptr; s = s->list_next) s->unbind();
  pool_.keep(spare_, spare_tail_, spare_count_);
  spare_ = spare_tail_ = nullptr;
  spare_count_ = 0;
}

void H2Core::stream_closed(H2Stream& s) {
  if (s.send_list == H2List::Held) {
    // Its handler has not started and will not: there is nobody to answer.
    unqueue(s);
    s.task_running = false;
    if (--tasks_ == 0) ends_.wake();
  }
  release(s, s.held);
  release_state(s);
  s.open = false;
  if (s.counted) {
    s.counted = false;
    // No stream left that could wait for a window: the watch over them ends.
    if (--open_streams_ == 0 && windows_ != nullptr) windows_->wake();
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
  s.waiter->wake();
  // A task that has begun stops what it awaits (a task not begun yet skips the handler),
  // unless the stream closed because its answer is complete.
  if (!s.end_sent) cancel_task(s);
  update_idle();
  if (!s.task_running) free_stream(s);
}

void H2Core::reset_stream(H2Stream& s, ErrorCode code) noexcept {
  if (!conn_ || !s.open) return;
  s.resetting = true;
  wake_writer();
  conn_->reset_stream(s.id, code);  // closes the stream: s may be gone now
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

void H2Core::on_stream_reset(std::uint32_t, void* user, ErrorCode, bool by_peer) {
  if (by_peer && user != nullptr) static_cast<H2Stream*>(user)->peer_reset = true;
}

void H2Core::on_stream_closed(std::uint32_t, void* user) {
  if (user != nullptr) stream_closed(*static_cast<H2Stream*>(user));
}

}  // namespace kiv::http::detail
