// The HTTP/2 core's answers: the response head encoded, the body's pieces fetched from its
// source within the bound on bytes held for the client, and every stream's body framed
// round-robin as the windows allow. Apart because it is the path every response byte takes
// on its way out, and the one the write batches are made on.

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "http2_core.hpp"
#include "kiv/common/text.hpp"
#include "kiv/http/date.hpp"
#include "literal.hpp"
#include "syntax.hpp"

namespace kiv::http::detail {

namespace {

using h2::ErrorCode;
using h2::FieldToken;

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

// The most payload whose frames, their headers included, fit in `bytes`: a batch filled
// this way is a whole number of full records once encrypted, not full records and a few bytes
// of frame headers that would go in a record (and a write) of their own.
std::size_t payload_within(std::size_t bytes, std::size_t frame) noexcept {
  const std::size_t framed = frame + h2::FRAME_HEADER_BYTES;
  const std::size_t rest = bytes % framed;
  return bytes / framed * frame +
         (rest > h2::FRAME_HEADER_BYTES ? rest - h2::FRAME_HEADER_BYTES : 0);
}

}  // namespace

H2HeaderScratch& h2_header_scratch() noexcept {
  thread_local H2HeaderScratch scratch;
  return scratch;
}

bool H2RepeatedHead::matches(std::uint16_t code, const ResponsePlan& plan, const Fields& given,
                             std::uint64_t state) const noexcept {
  if (state != encoder_state || code != status || plan.framing != framing ||
      plan.length != length || plan.send_body != send_body || !given.identical(fields)) {
    return false;
  }
  if (date_len == 0) return true;
  const std::string_view now = http_date_now();
  return now.size() == date_len && std::memcmp(now.data(), date, date_len) == 0;
}

void H2Core::encode_response_headers(H2Stream& s, const ResponsePlan& plan,
                                     h2::OutputBytes& block) {
  const Fields& fields = s.response.headers;
  const std::uint64_t state = encoder_.state();
  if (repeated_ != nullptr && repeated_->matches(s.response.status, plan, fields, state)) {
    // Grown and copied: an assignment would copy byte by byte through the allocator of a
    // vector that leaves its bytes uninitialised.
    block.resize(repeated_->block.size());
    std::memcpy(block.data(), repeated_->block.data(), block.size());
    return;
  }
  block.clear();
  encoder_.begin_block(block);
  // Three digits: respond() has made sure of 100-999.
  encoder_.status(block, s.response.status);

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
    encoder_.field(block, FieldToken::ContentLength,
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
      encoder_.field(block, known, f.value);
    } else if (lower) {
      encoder_.field(block, f.name, f.value);
    } else {
      std::string& lower_name = h2_header_scratch().name;
      lower_name.clear();
      for (const char c : f.name) lower_name.push_back(common::ascii_lower(c));
      encoder_.field(block, lower_name, f.value);
    }
  }
  std::string_view date;
  if (!has_date) {
    date = http_date_now();
    encoder_.field(block, FieldToken::Date, date);
  }
  if (length_due) add_length();
  // Coded without a change to the table on either side: the same answer is coded the same way
  // for as long as the table stays as it is.
  if (encoder_.state() == state && fields.text_bytes() <= H2RepeatedHead::MAX_BYTES &&
      block.size() <= H2RepeatedHead::MAX_BYTES && date.size() <= sizeof repeated_->date) {
    remember_head(s.response.status, plan, fields, date, block);
  }
}

void H2Core::remember_head(std::uint16_t status, const ResponsePlan& plan, const Fields& fields,
                           std::string_view date, const h2::OutputBytes& block) {
  if (repeated_ == nullptr) repeated_ = std::make_unique<H2RepeatedHead>();
  H2RepeatedHead& r = *repeated_;
  r.fields = fields;
  r.block.resize(block.size());
  std::memcpy(r.block.data(), block.data(), block.size());
  r.encoder_state = encoder_.state();
  r.length = plan.length;
  r.status = status;
  r.framing = plan.framing;
  r.send_body = plan.send_body;
  r.date_len = static_cast<std::uint8_t>(date.size());
  if (!date.empty()) std::memcpy(r.date, date.data(), date.size());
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
  h2::OutputBytes& block = h2_header_scratch().block;
  encode_response_headers(s, plan, block);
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
    conn_->send_headers(s.id, block, true);  // closes the stream; its task still holds it
    wake_writer();
    return false;
  }
  if (!conn_->send_headers(s.id, block, false)) {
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
        co_await s.waiter->wait(Waiter::Clock::time_point::max());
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
    co_await s.waiter->wait(Waiter::Clock::time_point::max());
  }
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
    if (t->awaiting_budget) t->waiter->wake();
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

// Response bodies.

bool H2Core::produce(h2::OutputBytes& out) {
  if (!conn_) {
    out.clear();
    return true;
  }
  tick_ = writer_.now();
  // The writer comes back for more once its batch is written: those bytes are the kernel's.
  const bool was_over = over_budget();
  writing_bytes_ = 0;
  // One frame per stream per visit: streams whose windows are open share the batch. The
  // batch counts frame headers too, and ends where no frame with a byte of payload fits.
  while (conn_->output_bytes() + h2::FRAME_HEADER_BYTES < H2_WRITE_BATCH_BYTES && !sendq_.empty()) {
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
  // Its answer waits for a window now: watched from here on, so that a window the client keeps
  // shut does not hold it for ever. An answer that never waits for one needs no watch.
  watch_windows();
  return false;
}

bool H2Core::send_body(H2Stream& s, std::size_t budget) {
  if (!body_ready(s)) return false;
  const std::uint32_t id = s.id;
  const std::size_t frame = conn_->peer_settings().max_frame_size;
  const std::size_t window = conn_->send_window(id);
  if (s.file >= 0) {
    // Several frames at once, read with one call straight into the output: a copy fewer than
    // through a buffer of the stream's, and one read for the batch rather than one per frame.
    constexpr std::size_t MAX_FRAMES = 8;
    std::size_t room = payload_within(budget, frame);
    // The end of a file that reaches a little past the batch goes in it whole rather than
    // leave its last bytes to a read and a write of their own: a TLS write takes that much
    // past a batch along with it.
    if (s.file_left > room && s.file_left <= payload_within(budget + TLS_WRITE_SLACK_BYTES, frame))
      room = static_cast<std::size_t>(s.file_left);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({room, window, s.file_left}));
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
  std::size_t room = budget - h2::FRAME_HEADER_BYTES;
  // The end of a body that reaches a little past the batch goes in it whole, as a file's does.
  if (s.last_piece && rest > room && rest <= room + TLS_WRITE_SLACK_BYTES) room = rest;
  const std::size_t n = std::min({room, window, frame, rest});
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
  if (used_up) s.waiter->wake();
  conn_->send_data(id, bytes, end);  // the end closes the stream: s may be gone
  if (end || used_up) return false;
  return may_send_more(s);
}

}  // namespace kiv::http::detail
