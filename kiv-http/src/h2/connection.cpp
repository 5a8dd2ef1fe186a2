#include <algorithm>
#include <cstring>

#include "kiv/http/h2/connection.hpp"

namespace kiv::http::h2 {

namespace {

using K = H2Error::Kind;

// The opaque data of the PING that a drain sends: its answer releases the final GOAWAY.
constexpr std::uint8_t DRAIN_PING[8] = {'k', 'i', 'v', 'd', 'r', 'a', 'i', 'n'};

// Buffers that grew past this for one large frame or header block are let go once used.
constexpr std::size_t KEPT_BUFFER_BYTES = 32 * 1024;

template <class Buffer>
void release_if_large(Buffer& b) {
  if (b.capacity() > KEPT_BUFFER_BYTES) Buffer().swap(b);
  b.clear();
}

ServerOptions within_range(ServerOptions o) {
  o.max_frame_bytes = std::clamp(o.max_frame_bytes, MIN_MAX_FRAME_SIZE, MAX_MAX_FRAME_SIZE);
  o.initial_window_bytes = std::clamp(o.initial_window_bytes, DEFAULT_WINDOW, MAX_WINDOW);
  o.connection_window_bytes = std::clamp(o.connection_window_bytes, DEFAULT_WINDOW, MAX_WINDOW);
  o.max_concurrent_streams = std::min(o.max_concurrent_streams, MAX_TRACKED_STREAMS);
  o.remembered_resets = std::min<std::size_t>(o.remembered_resets, MAX_TRACKED_STREAMS);
  o.reset_rate_per_s = std::max<std::uint64_t>(o.reset_rate_per_s, 1);
  o.max_output_bytes =
      std::max<std::size_t>(o.max_output_bytes, 2 * (FRAME_HEADER_BYTES + MIN_MAX_FRAME_SIZE));
  return o;
}

// The stream table stays at most half full, so that probes stay short and a free slot always
// ends them. It starts with room for a few streams, which is all most connections ever have
// open at once, and doubles as more open, up to what the most streams a client may open need:
// sized for those from the start, it would cost every connection, idle ones too, some 24 kB.
// It keeps its size once grown, since a client that opened many streams at once is likely to
// do so again.
constexpr std::size_t INITIAL_TABLE_SLOTS = 8;

std::size_t table_capacity(std::size_t streams) {
  std::size_t c = INITIAL_TABLE_SLOTS;
  while (c < 2 * streams + 2) c *= 2;
  return c;
}

}  // namespace

ServerConnection::ServerConnection(ServerEvents& events, const ServerOptions& options)
    : events_(events),
      options_(within_range(options)),
      table_(INITIAL_TABLE_SLOTS),
      reset_tokens_{options_.reset_burst},
      error_reset_tokens_{options_.max_error_resets} {
  out_.reserve(4096);
  const Setting settings[] = {
      {static_cast<std::uint16_t>(SettingId::MaxConcurrentStreams),
       options_.max_concurrent_streams},
      {static_cast<std::uint16_t>(SettingId::InitialWindowSize), options_.initial_window_bytes},
      {static_cast<std::uint16_t>(SettingId::MaxFrameSize), options_.max_frame_bytes},
      {static_cast<std::uint16_t>(SettingId::MaxHeaderListSize), options_.max_header_list_bytes},
  };
  write_settings(out_, settings);
  if (options_.connection_window_bytes > DEFAULT_WINDOW) {
    write_window_update(out_, 0, options_.connection_window_bytes - DEFAULT_WINDOW);
    conn_recv_window_ = options_.connection_window_bytes;
  }
}

// The stream table.

ServerConnection::Stream* ServerConnection::find(std::uint32_t id) noexcept {
  return const_cast<Stream*>(std::as_const(*this).find(id));
}

const ServerConnection::Stream* ServerConnection::find(std::uint32_t id) const noexcept {
  if (id == 0) return nullptr;
  const std::size_t mask = table_.size() - 1;
  // Client streams are odd and mostly consecutive: id / 2 spreads them over the slots.
  for (std::size_t i = (id >> 1) & mask;; i = (i + 1) & mask) {
    if (table_[i].id == id) return &table_[i];
    if (table_[i].id == 0) return nullptr;
  }
}

bool ServerConnection::resize_table(std::size_t slots) noexcept {
  std::vector<Stream> old;
  try {
    old.resize(slots);
  } catch (...) {
    return false;  // out of memory: the table stays as it is
  }
  old.swap(table_);
  const std::size_t mask = table_.size() - 1;
  for (const Stream& s : old) {
    if (s.id == 0) continue;
    std::size_t i = (s.id >> 1) & mask;
    while (table_[i].id != 0) i = (i + 1) & mask;
    table_[i] = s;
  }
  return true;
}

ServerConnection::Stream* ServerConnection::insert(std::uint32_t id) noexcept {
  if (const std::size_t want = table_capacity(open_ + 1); want > table_.size()) {
    if (!resize_table(want)) return nullptr;
  }
  const std::size_t mask = table_.size() - 1;
  std::size_t i = (id >> 1) & mask;
  while (table_[i].id != 0) i = (i + 1) & mask;
  Stream& s = table_[i];
  s = Stream{};
  s.id = id;
  s.send_window = peer_.initial_window_size;
  s.recv_window = options_.initial_window_bytes;
  ++open_;
  return &s;
}

void ServerConnection::erase(Stream* s) noexcept {
  const std::size_t mask = table_.size() - 1;
  auto i = static_cast<std::size_t>(s - table_.data());
  const std::uint32_t id = s->id;
  void* const user = s->user;
  closed_sent_unreturned_ += s->sent_unreturned;
  table_[i].id = 0;
  --open_;
  // Backward shift: the entries after the hole that probed past it move into it, so that a
  // lookup never stops early at the hole.
  for (std::size_t j = (i + 1) & mask; table_[j].id != 0; j = (j + 1) & mask) {
    const std::size_t home = (table_[j].id >> 1) & mask;
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    table_[i] = table_[j];
    table_[j].id = 0;
    i = j;
  }
  // Last: the user may answer from the event, and the table is whole again.
  events_.on_stream_closed(id, user);
}

bool TokenBucket::take(Clock::time_point now, std::uint64_t burst,
                       std::uint64_t rate_per_s) noexcept {
  if (tokens < burst) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - refill_at).count();
    const std::uint64_t add =
        elapsed > 0 ? static_cast<std::uint64_t>(elapsed) * rate_per_s / 1000 : 0;
    if (add > 0) {
      tokens = std::min(burst, tokens + add);
      // Only the time the tokens were earned in is spent: the fraction of the next stays.
      refill_at =
          tokens < burst ? refill_at + std::chrono::milliseconds(add * 1000 / rate_per_s) : now;
    }
  } else {
    refill_at = now;
  }
  if (tokens == 0) return false;
  --tokens;
  return true;
}

bool ServerConnection::remembered(std::uint32_t id) const noexcept {
  for (const Reset& r : resets_)
    if (r.id == id && now_ < r.at + options_.reset_memory) return true;
  return false;
}

void ServerConnection::remember(std::uint32_t id) {
  // Made at the first reset: most connections never reset a stream.
  if (resets_.empty()) resets_.resize(options_.remembered_resets);
  if (resets_.empty()) return;
  resets_[next_reset_] = {id, now_};
  next_reset_ = (next_reset_ + 1) % resets_.size();
}

// Receiving.

Expected<void, H2Error> ServerConnection::receive(std::span<const std::uint8_t> in,
                                                  Clock::time_point now) {
  if (error_) return std::unexpected(*error_);
  now_ = now;
  if (preface_seen_ < CLIENT_PREFACE.size()) {
    const std::size_t n = std::min(in.size(), CLIENT_PREFACE.size() - preface_seen_);
    if (n > 0 && std::memcmp(in.data(), CLIENT_PREFACE.data() + preface_seen_, n) != 0) {
      // A peer that does not speak HTTP/2 gets no frame about it.
      error_ = H2Error(K::BadPreface);
      return std::unexpected(*error_);
    }
    preface_seen_ += n;
    in = in.subspan(n);
  }
  while (!in.empty() && !error_) {
    // The rest of a DATA frame that came in pieces: passed on where it lies, its padding
    // dropped.
    if (data_body_left_ > 0 || data_pad_left_ > 0) {
      const std::size_t body = std::min(in.size(), data_body_left_);
      data_body_left_ -= body;
      if (body > 0 && !data_piece(in.first(body), data_body_left_ == 0)) break;
      in = in.subspan(body);
      const std::size_t pad = std::min(in.size(), data_pad_left_);
      data_pad_left_ -= pad;
      in = in.subspan(pad);
      continue;
    }
    if (partial_.empty() && in.size() >= FRAME_HEADER_BYTES) {
      // The usual case: whole frames parsed where they lie.
      const FrameHeader h = parse_frame_header(in.data());
      if (h.length > options_.max_frame_bytes) {
        fail(H2Error(K::FrameTooLarge));
        break;
      }
      if (in.size() >= FRAME_HEADER_BYTES + h.length) {
        handle(h, in.subspan(FRAME_HEADER_BYTES, h.length));
        in = in.subspan(FRAME_HEADER_BYTES + h.length);
        continue;
      }
    }
    // A frame cut by the end of the input: kept until its rest arrives. It is bounded by the
    // frame size this side announced; of DATA only the header and the pad length are kept.
    if (partial_.size() < FRAME_HEADER_BYTES) {
      const std::size_t n = std::min(in.size(), FRAME_HEADER_BYTES - partial_.size());
      partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      if (partial_.size() < FRAME_HEADER_BYTES) break;
    }
    const FrameHeader h = parse_frame_header(partial_.data());
    if (h.length > options_.max_frame_bytes) {
      fail(H2Error(K::FrameTooLarge));
      break;
    }
    if (h.type == static_cast<std::uint8_t>(FrameType::Data) && h.length > 0) {
      const std::size_t head = FRAME_HEADER_BYTES + ((h.flags & flag::PADDED) != 0 ? 1 : 0);
      if (partial_.size() < head) {
        if (in.empty()) break;
        partial_.push_back(in[0]);
        in = in.subspan(1);
        if (partial_.size() < head) break;
      }
      const std::uint8_t pad = head > FRAME_HEADER_BYTES ? partial_[FRAME_HEADER_BYTES] : 0;
      partial_.clear();
      if (!begin_split_data(h, pad)) break;
      // A frame of padding only, or none at all, ends here.
      if (data_body_left_ == 0 && !data_piece({}, true)) break;
      continue;
    }
    const std::size_t want = FRAME_HEADER_BYTES + h.length - partial_.size();
    const std::size_t n = std::min(in.size(), want);
    partial_.insert(partial_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    if (n < want) break;
    handle(h, std::span<const std::uint8_t>(partial_).subspan(FRAME_HEADER_BYTES));
    release_if_large(partial_);
  }
  if (error_) return std::unexpected(*error_);
  return {};
}

bool ServerConnection::admit(const FrameHeader& h) {
  const auto type = static_cast<FrameType>(h.type);
  if (!settings_seen_) {
    if (type != FrameType::Settings || (h.flags & flag::ACK) != 0)
      return fail(H2Error(K::FirstFrameNotSettings));
    settings_seen_ = true;
  }
  // Nothing may come between the frames of a header block, not even a frame of unknown type.
  if (block_stream_ != 0 && type != FrameType::Continuation)
    return fail(H2Error(K::ExpectedContinuation));
  return true;
}

bool ServerConnection::begin_split_data(const FrameHeader& h, std::uint8_t pad) {
  if (!admit(h)) return false;
  // The checks parse_frame makes of a whole DATA frame.
  if (h.stream_id == 0) return fail(H2Error(K::StreamIdRequired));
  const bool padded = (h.flags & flag::PADDED) != 0;
  if (padded && std::size_t{pad} + 1 > h.length) return fail(H2Error(K::BadPadding));
  const std::size_t pad_bytes = padded ? std::size_t{pad} + 1 : 0;
  data_body_left_ = h.length - pad_bytes;
  data_pad_left_ = padded ? pad : 0;
  return begin_data(h, data_body_left_);
}

bool ServerConnection::handle(const FrameHeader& h, std::span<const std::uint8_t> payload) {
  const auto type = static_cast<FrameType>(h.type);
  if (!admit(h)) return false;
  auto frame = parse_frame(h, payload);
  if (!frame) {
    if (!frame.error().stream_scope()) return fail(frame.error());
    // A bad PRIORITY or a zero increment on a stream: the stream, when it lives, is reset; a
    // frame about one that is gone (or never was) changes nothing.
    if (find(h.stream_id) != nullptr) return stream_error(h.stream_id, frame.error(), true);
    // Only PRIORITY may name a stream the client has not opened yet.
    if (type != FrameType::Priority && (h.stream_id > last_seen_ || h.stream_id % 2 == 0))
      return fail(H2Error(K::IdleStream));
    return idle_frame();
  }
  const Frame& f = *frame;
  switch (type) {
    case FrameType::Data:
      return on_data(f);
    case FrameType::Headers:
      return on_headers(f);
    case FrameType::Continuation:
      return on_continuation(f);
    case FrameType::Priority:
      return idle_frame();  // parsed, and of no use to this server
    case FrameType::RstStream:
      return on_rst_stream(f);
    case FrameType::Settings:
      return on_settings(f);
    case FrameType::Ping:
      return on_ping(f);
    case FrameType::Goaway:
      // About the streams this side would open: the client's own may go on.
      peer_goaway_ = true;
      events_.on_goaway(f.last_stream_id, static_cast<ErrorCode>(f.value), f.payload);
      return !error_;
    case FrameType::WindowUpdate:
      return on_window_update(f);
    case FrameType::PushPromise:
      return fail(H2Error(K::PushPromise));  // refused by parse_frame already
  }
  // A type this side does not know: ignored, as the protocol asks, but reading it is work
  // that gets nothing done.
  return idle_frame();
}

bool ServerConnection::on_data(const Frame& f) {
  if (!begin_data(f.header, f.payload.size())) return false;
  return data_piece(f.payload, true);
}

bool ServerConnection::begin_data(const FrameHeader& h, std::size_t payload_bytes) {
  data_stream_ = 0;  // nothing to pass on unless the stream takes it
  data_end_ = (h.flags & flag::END_STREAM) != 0;
  const std::uint32_t id = h.stream_id;
  const std::uint32_t length = h.length;  // padding counts against the windows too
  if (length > conn_recv_window_) return fail(H2Error(K::ConnectionWindowExceeded));
  conn_recv_window_ -= length;
  Stream* s = find(id);
  if (s == nullptr) {
    if (id > last_seen_ || id % 2 == 0) return fail(H2Error(K::IdleStream));
    // A closed stream: the connection's window gets the bytes back, so the other streams do
    // not starve. Sent before the client saw our reset, it is forgiven; otherwise the client
    // is told the stream is closed, which the limit of error resets bounds.
    give_back(nullptr, length);
    if (!idle_frame()) return false;
    if (remembered(id)) return true;
    return stream_error(id, H2Error(K::ClosedStream), false);
  }
  if (s->remote_closed) {
    give_back(nullptr, length);
    return stream_error(id, H2Error(K::StreamHalfClosed), true);
  }
  if (length > s->recv_window) {
    give_back(nullptr, length);
    return stream_error(id, H2Error(K::StreamWindowExceeded), true);
  }
  s->recv_window -= length;
  // Padding is nobody's to consume: it goes back at once.
  if (length > payload_bytes) give_back(s, length - payload_bytes);
  if (payload_bytes == 0 && !data_end_ && !idle_frame()) return false;
  data_stream_ = id;
  return true;
}

bool ServerConnection::data_piece(std::span<const std::uint8_t> bytes, bool last) {
  if (data_stream_ == 0) return true;
  Stream* s = find(data_stream_);
  if (s == nullptr) {
    // The user ended the stream while its frame was arriving: the rest goes back at once.
    give_back(nullptr, bytes.size());
    return true;
  }
  const bool end = last && data_end_;
  // A stream this side has ended is gone from the table: this one's response is still to come.
  if (end) s->remote_closed = true;
  if (last) data_stream_ = 0;
  events_.on_data(s->id, s->user, bytes, end);
  return !error_;
}

bool ServerConnection::on_headers(const Frame& f) {
  const std::uint32_t id = f.header.stream_id;
  const bool end = (f.header.flags & flag::END_STREAM) != 0;
  BlockKind kind = BlockKind::Discard;
  if (Stream* s = find(id); s != nullptr) {
    if (s->remote_closed) {
      if (!stream_error(id, H2Error(K::StreamHalfClosed), true)) return false;
    } else if (!end) {
      if (!stream_error(id, H2Error(K::TrailersWithoutEnd), true)) return false;
    } else {
      kind = BlockKind::Trailers;
    }
  } else if (id % 2 == 0) {
    return fail(H2Error(K::BadStreamId));
  } else if (id <= last_seen_) {
    // Trailers or a request on a stream this side reset a moment ago are forgiven; on one that
    // ended otherwise (or on an id skipped over) they are a fault of the connection.
    if (!remembered(id)) return fail(H2Error(K::BadStreamId));
  } else {
    last_seen_ = id;
    if (!taking_streams()) {
      send_reset(id, ErrorCode::RefusedStream);
      if (!control_frame()) return false;
    } else if (open_ >= options_.max_concurrent_streams) {
      if (!stream_error(id, H2Error(K::TooManyStreams), false)) return false;
    } else if (f.self_dependent) {
      if (!stream_error(id, H2Error(K::SelfDependency), false)) return false;
    } else if (insert(id) == nullptr) {
      // No memory for its record: refused as a stream beyond the limit is.
      if (!stream_error(id, H2Error(K::TooManyStreams), false)) return false;
    } else {
      last_accepted_ = id;
      kind = BlockKind::Request;
    }
  }
  if ((f.header.flags & flag::END_HEADERS) != 0) return deliver(id, f.payload, kind, end);
  if (f.payload.size() > max_block_bytes()) return fail(H2Error(K::HeaderBlockTooLarge));
  block_stream_ = id;
  block_kind_ = kind;
  block_end_stream_ = end;
  block_frames_ = 0;
  block_.assign(f.payload.begin(), f.payload.end());
  return true;
}

bool ServerConnection::on_continuation(const Frame& f) {
  if (block_stream_ == 0 || f.header.stream_id != block_stream_)
    return fail(H2Error(K::UnexpectedContinuation));
  if (++block_frames_ > options_.max_continuations) return fail(H2Error(K::TooManyContinuations));
  if (block_.size() + f.payload.size() > max_block_bytes())
    return fail(H2Error(K::HeaderBlockTooLarge));
  block_.insert(block_.end(), f.payload.begin(), f.payload.end());
  if ((f.header.flags & flag::END_HEADERS) == 0) return true;
  const std::uint32_t id = block_stream_;
  block_stream_ = 0;
  const bool ok = deliver(id, block_, block_kind_, block_end_stream_);
  release_if_large(block_);
  return ok;
}

bool ServerConnection::deliver(std::uint32_t id, std::span<const std::uint8_t> block,
                               BlockKind kind, bool end_stream) {
  void* user = nullptr;
  if (kind != BlockKind::Discard) {
    if (Stream* s = find(id); s != nullptr) {
      if (end_stream) s->remote_closed = true;
      user = s->user;
    }
  }
  if (!events_.on_header_block(id, user, block, kind, end_stream))
    return fail(H2Error(K::Compression));
  return !error_;
}

bool ServerConnection::on_settings(const Frame& f) {
  if ((f.header.flags & flag::ACK) != 0) return true;
  if (f.setting_count() > options_.max_settings_entries) return fail(H2Error(K::TooManySettings));
  const std::uint32_t old_initial_window = peer_.initial_window_size;
  for (std::size_t i = 0; i < f.setting_count(); ++i) {
    const Setting s = f.setting_at(i);
    if (auto ok = check_setting(s); !ok) return fail(ok.error());
    switch (static_cast<SettingId>(s.id)) {
      case SettingId::HeaderTableSize:
        peer_.header_table_size = s.value;
        break;
      case SettingId::EnablePush:
        peer_.enable_push = s.value;
        break;
      case SettingId::MaxConcurrentStreams:
        peer_.max_concurrent_streams = s.value;
        break;
      case SettingId::InitialWindowSize:
        peer_.initial_window_size = s.value;
        break;
      case SettingId::MaxFrameSize:
        peer_.max_frame_size = s.value;
        break;
      case SettingId::MaxHeaderListSize:
        peer_.max_header_list_size = s.value;
        break;
      default:
        break;  // unknown settings are ignored
    }
  }
  // Every stream's send window moves by the change, once per frame, and may not pass the
  // maximum.
  if (peer_.initial_window_size != old_initial_window) {
    const std::int64_t delta =
        std::int64_t{peer_.initial_window_size} - std::int64_t{old_initial_window};
    for (Stream& st : table_) {
      if (st.id == 0) continue;
      st.send_window += delta;
      if (st.send_window > MAX_WINDOW) return fail(H2Error(K::InitialWindowTooLarge));
    }
  }
  write_settings_ack(out_);
  if (!control_frame() || !idle_frame()) return false;
  events_.on_settings(peer_);
  return !error_;
}

bool ServerConnection::on_window_update(const Frame& f) {
  const std::uint32_t id = f.header.stream_id;
  if (id == 0) {
    conn_send_window_ += f.value;
    if (conn_send_window_ > MAX_WINDOW) return fail(H2Error(K::ConnectionWindowOverflow));
    // Credit given back for DATA sent asks for nothing; beyond it, an update asks for work
    // like a PING does (the streams waiting for the window are visited), whether streams
    // are open or not.
    if (!returns_credit(conn_sent_unreturned_, f.value)) return false;
    events_.on_window_open(0, nullptr);
    return !error_;
  }
  Stream* s = find(id);
  if (s == nullptr) {
    if (id > last_seen_ || id % 2 == 0) return fail(H2Error(K::IdleStream));
    // For a stream that closed a moment ago: credit for what it was sent is no error and
    // no flood (a client returns it as it reads, after the stream's last frame).
    return returns_credit(closed_sent_unreturned_, f.value);
  }
  if (!returns_credit(s->sent_unreturned, f.value)) return false;
  s->send_window += f.value;
  if (s->send_window > MAX_WINDOW) return stream_error(id, H2Error(K::StreamWindowOverflow), true);
  events_.on_window_open(id, s->user);
  return !error_;
}

bool ServerConnection::on_rst_stream(const Frame& f) {
  const std::uint32_t id = f.header.stream_id;
  Stream* s = find(id);
  if (s == nullptr && (id > last_seen_ || id % 2 == 0)) return fail(H2Error(K::IdleStream));
  // Every reset takes a token: opening streams and resetting them at once costs this side a
  // request's work each time, for the client almost nothing.
  if (!reset_tokens_.take(now_, options_.reset_burst, options_.reset_rate_per_s))
    return fail(H2Error(K::ResetFlood));
  if (s == nullptr) return true;
  s->local_closed = true;  // no answer from the user's side meanwhile
  s->remote_closed = true;
  events_.on_stream_reset(id, s->user, static_cast<ErrorCode>(f.value), true);
  if (error_) return false;
  if (Stream* t = find(id); t != nullptr) erase(t);  // unless the user's answer ended it
  return !error_;
}

bool ServerConnection::on_ping(const Frame& f) {
  const auto opaque = f.payload.first<8>();
  if ((f.header.flags & flag::ACK) != 0) {
    if (drain_ == Drain::AwaitingPing && std::memcmp(opaque.data(), DRAIN_PING, 8) == 0)
      final_goaway();
    return true;
  }
  write_ping(out_, true, opaque);
  return control_frame() && idle_frame();
}

bool ServerConnection::stream_error(std::uint32_t id, H2Error error, bool known) {
  const ErrorCode code = error.code();
  if (Stream* s = find(id); s != nullptr && known) {
    // The user hears of the reset before the record goes (and with it the close); meanwhile
    // the stream takes no answer.
    s->local_closed = true;
    events_.on_stream_reset(id, s->user, code, false);
    if (error_) return false;
  }
  send_reset(id, code);
  return count_error_reset(code) && control_frame();
}

bool ServerConnection::returns_credit(std::uint64_t& unreturned, std::uint32_t increment) {
  const std::uint64_t returned = std::min<std::uint64_t>(increment, unreturned);
  unreturned -= returned;
  return returned == increment || idle_frame();
}

bool ServerConnection::idle_frame() {
  if (++idle_frames_ > options_.max_idle_frames) return fail(H2Error(K::FrameFlood));
  return true;
}

bool ServerConnection::control_frame() {
  if (++unread_control_ > options_.max_unread_control_frames)
    return fail(H2Error(K::UnreadControlFrames));
  return true;
}

void ServerConnection::send_reset(std::uint32_t id, ErrorCode code) {
  write_rst_stream(out_, id, code);
  remember(id);
  if (Stream* s = find(id); s != nullptr) erase(s);
}

bool ServerConnection::count_error_reset(ErrorCode code) {
  if (code == ErrorCode::NoError || code == ErrorCode::Cancel || code == ErrorCode::InternalError)
    return true;
  if (!error_reset_tokens_.take(now_, options_.max_error_resets, options_.error_reset_rate_per_s))
    return fail(H2Error(K::TooManyErrorResets));
  return true;
}

bool ServerConnection::fail(H2Error error) {
  if (error_) return false;
  error_ = error;
  block_stream_ = 0;
  write_goaway(out_, last_accepted_, error.code(), error.message());
  close_all();
  return false;
}

void ServerConnection::close_all() noexcept {
  for (Stream& s : table_) {
    if (s.id == 0) continue;
    const std::uint32_t id = s.id;
    s.id = 0;
    --open_;
    events_.on_stream_closed(id, s.user);
  }
}

void ServerConnection::give_back(Stream* s, std::size_t bytes) {
  // Never more than was taken: a window stays within what was announced.
  const std::uint64_t conn_out = options_.connection_window_bytes -
                                 static_cast<std::uint64_t>(conn_recv_window_) - conn_recv_unacked_;
  const auto conn_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, conn_out));
  conn_recv_unacked_ += conn_bytes;
  if (conn_recv_unacked_ > 0 && conn_recv_unacked_ >= options_.connection_window_bytes / 2) {
    write_window_update(out_, 0, conn_recv_unacked_);
    conn_recv_window_ += conn_recv_unacked_;
    conn_recv_unacked_ = 0;
  }
  // A stream the client has ended takes no more data: its window need not open again.
  if (s == nullptr || s->remote_closed) return;
  const std::uint64_t stream_out =
      options_.initial_window_bytes - static_cast<std::uint64_t>(s->recv_window) - s->recv_unacked;
  s->recv_unacked += static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, stream_out));
  if (s->recv_unacked > 0 && s->recv_unacked >= options_.initial_window_bytes / 2) {
    write_window_update(out_, s->id, s->recv_unacked);
    s->recv_window += s->recv_unacked;
    s->recv_unacked = 0;
  }
}

bool ServerConnection::taking_streams() const noexcept { return drain_ != Drain::Final; }

std::size_t ServerConnection::max_block_bytes() const noexcept {
  return options_.max_header_block_bytes;
}

// The user's side.

bool ServerConnection::send_headers(std::uint32_t stream_id, std::span<const std::uint8_t> block,
                                    bool end_stream) {
  if (error_) return false;
  Stream* s = find(stream_id);
  if (s == nullptr || s->local_closed) return false;
  write_headers(out_, stream_id, block, end_stream, peer_.max_frame_size);
  if (end_stream) close_local(s);
  return true;
}

std::size_t ServerConnection::send_data(std::uint32_t stream_id, std::span<const std::uint8_t> data,
                                        bool end_stream) {
  if (error_) return 0;
  Stream* s = find(stream_id);
  if (s == nullptr || s->local_closed) return 0;
  const std::int64_t window = std::min(conn_send_window_, s->send_window);
  const std::size_t n =
      window <= 0 ? 0 : std::min({data.size(), static_cast<std::size_t>(window), output_room()});
  const bool ends = end_stream && n == data.size();
  conn_sent_unreturned_ += n;
  s->sent_unreturned += n;
  std::size_t at = 0;
  do {
    const std::size_t chunk = std::min<std::size_t>(n - at, peer_.max_frame_size);
    if (chunk == 0 && !ends) break;
    write_data(out_, stream_id, data.subspan(at, chunk), ends && at + chunk == n);
    at += chunk;
  } while (at < n);
  conn_send_window_ -= static_cast<std::int64_t>(n);
  s->send_window -= static_cast<std::int64_t>(n);
  if (ends) close_local(s);
  return n;
}

std::span<std::uint8_t> ServerConnection::prepare_data(std::uint32_t stream_id, std::size_t max) {
  std::span<std::uint8_t> room;
  if (prepare_data_frames(stream_id, max, std::span(&room, 1)) == 0) return {};
  return room;
}

std::size_t ServerConnection::prepare_data_frames(std::uint32_t stream_id, std::size_t max,
                                                  std::span<std::span<std::uint8_t>> rooms) {
  prepared_stream_ = 0;
  const std::size_t frame = peer_.max_frame_size;
  const std::size_t n = std::min({max, send_window(stream_id), frame * rooms.size()});
  if (n == 0) return 0;
  const std::size_t frames = (n + frame - 1) / frame;
  prepared_at_ = out_.size();
  prepared_bytes_ = n;
  prepared_frame_ = frame;
  prepared_stream_ = stream_id;
  // Uninitialised: the user fills the payloads, commit_data writes the headers before them.
  out_.resize(prepared_at_ + frames * FRAME_HEADER_BYTES + n);
  std::uint8_t* at = out_.data() + prepared_at_;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t len = std::min(frame, n - i * frame);
    rooms[i] = {at + FRAME_HEADER_BYTES, len};
    at += FRAME_HEADER_BYTES + len;
  }
  return frames;
}

bool ServerConnection::commit_data(std::uint32_t stream_id, std::size_t bytes, bool end_stream) {
  const bool had_room = prepared_stream_ != 0;
  const bool prepared = had_room && prepared_stream_ == stream_id;
  prepared_stream_ = 0;
  Stream* s = find(stream_id);
  const bool open = !error_ && s != nullptr && !s->local_closed;
  if (!prepared || bytes == 0 || bytes > prepared_bytes_ || !open) {
    if (had_room) out_.resize(prepared_at_);  // the room is given up
    if (bytes != 0 || !open) return false;
    if (end_stream) send_data(stream_id, {}, true);
    return true;
  }
  // The bytes are in place already: only the headers are written in front of them. Frames
  // before the last are whole, so the ones the bytes reach keep their places.
  const std::size_t frames = (bytes + prepared_frame_ - 1) / prepared_frame_;
  out_.resize(prepared_at_ + frames * FRAME_HEADER_BYTES + bytes);
  std::uint8_t* at = out_.data() + prepared_at_;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t len = std::min(prepared_frame_, bytes - i * prepared_frame_);
    const bool last = i + 1 == frames;
    write_frame_header(at, static_cast<std::uint32_t>(len), FrameType::Data,
                       last && end_stream ? flag::END_STREAM : 0, stream_id);
    at += FRAME_HEADER_BYTES + len;
  }
  conn_send_window_ -= static_cast<std::int64_t>(bytes);
  s->send_window -= static_cast<std::int64_t>(bytes);
  conn_sent_unreturned_ += bytes;
  s->sent_unreturned += bytes;
  if (end_stream) close_local(s);
  return true;
}

std::size_t ServerConnection::send_window(std::uint32_t stream_id) const noexcept {
  const Stream* s = find(stream_id);
  if (error_ || s == nullptr || s->local_closed) return 0;
  const std::int64_t window = std::min(conn_send_window_, s->send_window);
  return window <= 0 ? 0 : std::min(static_cast<std::size_t>(window), output_room());
}

std::size_t ServerConnection::output_room() const noexcept {
  return out_.size() < options_.max_output_bytes ? options_.max_output_bytes - out_.size() : 0;
}

void ServerConnection::close_local(Stream* s) {
  s->local_closed = true;
  idle_frames_ = 0;  // a response completed: the client's frames did get work done
  if (s->remote_closed) {
    erase(s);
  } else {
    // The answer is complete while the request body still comes: the client is told to stop,
    // and what it sent before it heard is forgiven like after any reset of ours.
    send_reset(s->id, ErrorCode::NoError);
  }
}

bool ServerConnection::reset_stream(std::uint32_t stream_id, ErrorCode code) {
  const Stream* s = find(stream_id);
  if (error_ || s == nullptr || s->local_closed) return false;
  send_reset(stream_id, code);
  return count_error_reset(code);
}

bool ServerConnection::set_stream_user(std::uint32_t stream_id, void* user) noexcept {
  Stream* s = find(stream_id);
  if (error_ || s == nullptr) return false;
  s->user = user;
  return true;
}

void ServerConnection::consume(std::uint32_t stream_id, std::size_t bytes) {
  if (error_ || bytes == 0) return;
  give_back(find(stream_id), bytes);
}

void ServerConnection::shutdown() {
  if (error_ || drain_ != Drain::None) return;
  // GOAWAY with the largest stream id says that the connection is going; the PING's answer
  // shows that the client has seen it, so that the final GOAWAY cannot cut off a request
  // that was already on its way.
  write_goaway(out_, MAX_STREAM_ID, ErrorCode::NoError);
  write_ping(out_, false, std::span<const std::uint8_t, 8>(DRAIN_PING));
  drain_ = Drain::AwaitingPing;
}

void ServerConnection::finish_drain() {
  if (error_ || drain_ == Drain::Final) return;
  final_goaway();
}

void ServerConnection::final_goaway() {
  drain_ = Drain::Final;
  write_goaway(out_, last_accepted_, ErrorCode::NoError);
}

void ServerConnection::terminate(ErrorCode code) {
  if (error_) return;
  error_ = H2Error(K::Terminated);
  block_stream_ = 0;
  write_goaway(out_, last_accepted_, code);
  close_all();
}

void ServerConnection::take_output(OutputBytes& spare) noexcept {
  spare.clear();
  out_.swap(spare);
  // A buffer grown far past what one turn may hold (a burst of control frames) is let go.
  if (out_.capacity() > 2 * options_.max_output_bytes) {
    OutputBytes().swap(out_);
    out_.reserve(4096);
  }
  unread_control_ = 0;  // the client read what it was sent before
}

bool ServerConnection::finished() const noexcept {
  if (error_) return true;
  return (drain_ == Drain::Final || peer_goaway_) && open_ == 0;
}

}  // namespace kiv::http::h2
