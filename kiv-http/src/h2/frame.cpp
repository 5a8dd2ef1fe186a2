/*
 * Converts HTTP/2 frames between bytes and values and classifies protocol errors, keeping no
 * connection state of its own. Reading takes two steps: parse_frame_header decodes the nine-octet
 * header, then parse_frame checks that header against its payload and returns a Frame that views
 * the caller's bytes. A broken rule comes back as an H2Error, whose kind alone decides the wire
 * code, whether one stream or the connection is affected, and the text. The writers append
 * complete frames to an OutputBytes, reserving the space first and then filling it in.
 */
#include <algorithm>
#include <cstring>

#include "kiv/http/h2/frame.hpp"

namespace kiv::http::h2 {

namespace {

using K = H2Error::Kind;

// Reads big-endian, the byte order of HTTP/2. Each octet is widened before the shift, because a
// plain uint8_t would promote to int and a top octet of 0x80 or more would reach the sign bit. The
// caller guarantees four readable bytes.
std::uint32_t read32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Room for `n` more bytes at the end of `out`: the buffer keeps its capacity between turns,
// so this allocates only while a connection's output grows past what it ever held.
std::uint8_t* grow(OutputBytes& out, std::size_t n) {
  // The old size is kept as an index because resize may move the storage. The returned pointer
  // lasts only until `out` grows again, so each writer asks once for everything it will write.
  const std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

// std::unexpected carries no value type, so this one helper serves functions returning a span, a
// Frame or nothing.
std::unexpected<H2Error> fail(K kind) noexcept { return std::unexpected(H2Error(kind)); }

// Strips the pad-length octet and the padding of a PADDED frame from `p`; `fixed` bytes after
// the pad-length octet (HEADERS' priority) are left at the front.
Expected<std::span<const std::uint8_t>, H2Error> unpad(const FrameHeader& h,
                                                       std::span<const std::uint8_t> p,
                                                       std::size_t fixed) noexcept {
  if ((h.flags & flag::PADDED) == 0) {
    // Even without padding the fixed bytes must be present, since the caller reads them unchecked:
    // HEADERS with PRIORITY and a 4-byte payload fails here.
    if (p.size() < fixed) return fail(K::BadFrameLength);
    return p;
  }
  // Guards the read of p[0] as well as the fixed bytes behind it.
  if (p.size() < 1 + fixed) return fail(K::BadFrameLength);
  const std::size_t pad = p[0];
  // DATA: padding as long as the payload or longer; HEADERS: longer than what follows the
  // fixed fields (an empty fragment is allowed).
  if (pad + 1 + fixed > p.size()) return fail(K::BadPadding);
  // The check above keeps this subtraction from wrapping. With 10 bytes and a pad length of 3, the
  // result starts at byte 1 and holds 6 bytes; if 5 of them are fixed, one byte of header block
  // remains.
  return p.subspan(1, p.size() - 1 - pad);
}

}  // namespace

// Returns views of string literals, so they stay valid for the whole run. A number cast from the
// wire that matches no enumerator passes through the switch and gives UNKNOWN.
std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::NoError:
      return "NO_ERROR";
    case ErrorCode::ProtocolError:
      return "PROTOCOL_ERROR";
    case ErrorCode::InternalError:
      return "INTERNAL_ERROR";
    case ErrorCode::FlowControlError:
      return "FLOW_CONTROL_ERROR";
    case ErrorCode::SettingsTimeout:
      return "SETTINGS_TIMEOUT";
    case ErrorCode::StreamClosed:
      return "STREAM_CLOSED";
    case ErrorCode::FrameSizeError:
      return "FRAME_SIZE_ERROR";
    case ErrorCode::RefusedStream:
      return "REFUSED_STREAM";
    case ErrorCode::Cancel:
      return "CANCEL";
    case ErrorCode::CompressionError:
      return "COMPRESSION_ERROR";
    case ErrorCode::ConnectError:
      return "CONNECT_ERROR";
    case ErrorCode::EnhanceYourCalm:
      return "ENHANCE_YOUR_CALM";
    case ErrorCode::InadequateSecurity:
      return "INADEQUATE_SECURITY";
    case ErrorCode::Http11Required:
      return "HTTP_1_1_REQUIRED";
  }
  return "UNKNOWN";
}

// Gives the code to put on the wire for this kind. Kinds not listed become PROTOCOL_ERROR through
// the default, so a new kind that needs another code must get a case here.
ErrorCode H2Error::code() const noexcept {
  switch (kind_) {
    case K::FrameTooLarge:
    case K::BadFrameLength:
    case K::PriorityLength:
      return ErrorCode::FrameSizeError;
    case K::InitialWindowTooLarge:
    case K::ConnectionWindowExceeded:
    case K::StreamWindowExceeded:
    case K::ConnectionWindowOverflow:
    case K::StreamWindowOverflow:
      return ErrorCode::FlowControlError;
    case K::ClosedStream:
    case K::StreamHalfClosed:
      return ErrorCode::StreamClosed;
    case K::Compression:
      return ErrorCode::CompressionError;
    // Exceeded limits on load rather than malformed frames, hence ENHANCE_YOUR_CALM.
    case K::TooManyContinuations:
    case K::HeaderBlockTooLarge:
    case K::FrameFlood:
    case K::UnreadControlFrames:
    case K::ResetFlood:
    case K::TooManySettings:
    case K::TooManyErrorResets:
      return ErrorCode::EnhanceYourCalm;
    case K::TooManyStreams:
      return ErrorCode::RefusedStream;
    case K::Terminated:
      return ErrorCode::NoError;
    default:
      return ErrorCode::ProtocolError;
  }
}

// True when the error concerns one stream, false when it concerns the whole connection, which is
// also the default for a new kind. Scope is independent of the code: StreamHalfClosed and
// ClosedStream share STREAM_CLOSED, yet only the first is limited to its stream. PriorityLength
// likewise exists apart from BadFrameLength because its scope differs.
bool H2Error::stream_scope() const noexcept {
  switch (kind_) {
    case K::SelfDependency:
    case K::PriorityLength:
    case K::StreamZeroIncrement:
    case K::StreamHalfClosed:
    case K::StreamWindowExceeded:
    case K::StreamWindowOverflow:
    case K::TrailersWithoutEnd:
    case K::TooManyStreams:
      return true;
    default:
      return false;
  }
}

std::string_view H2Error::message() const noexcept {
  switch (kind_) {
    case K::BadPreface:
      return "the client did not send the HTTP/2 connection preface";
    case K::FirstFrameNotSettings:
      return "the client's first frame is not SETTINGS";
    case K::FrameTooLarge:
      return "frame larger than the announced maximum frame size";
    case K::BadFrameLength:
      return "frame of a wrong length for its type";
    case K::StreamIdRequired:
      return "frame without the stream it belongs to";
    case K::StreamIdForbidden:
      return "connection frame sent on a stream";
    case K::BadPadding:
      return "padding longer than the frame";
    case K::SelfDependency:
      return "stream made to depend on itself";
    case K::PriorityLength:
      return "PRIORITY frame of a wrong length";
    case K::BadSettingValue:
      return "setting value out of range";
    case K::InitialWindowTooLarge:
      return "initial window size above the largest window";
    case K::ZeroWindowIncrement:
      return "window update of zero on the connection";
    case K::StreamZeroIncrement:
      return "window update of zero on a stream";
    case K::PushPromise:
      return "PUSH_PROMISE from a client";
    case K::ExpectedContinuation:
      return "header block interrupted by another frame";
    case K::UnexpectedContinuation:
      return "CONTINUATION outside a header block";
    case K::BadStreamId:
      return "stream id a client may not open";
    case K::IdleStream:
      return "frame on a stream that was never opened";
    case K::ClosedStream:
      return "frame on a closed stream";
    case K::StreamHalfClosed:
      return "frame on a stream the client has ended";
    case K::ConnectionWindowExceeded:
      return "data beyond the connection's window";
    case K::StreamWindowExceeded:
      return "data beyond the stream's window";
    case K::ConnectionWindowOverflow:
      return "connection window raised above its maximum";
    case K::StreamWindowOverflow:
      return "stream window raised above its maximum";
    case K::TrailersWithoutEnd:
      return "trailers that do not end the stream";
    case K::TooManyStreams:
      return "more streams than announced";
    case K::Compression:
      return "header block does not decode";
    case K::TooManyContinuations:
      return "header block split into too many frames";
    case K::HeaderBlockTooLarge:
      return "header block too large";
    case K::FrameFlood:
      return "too many frames without a request";
    case K::UnreadControlFrames:
      return "the client does not read the answers to its frames";
    case K::TooManySettings:
      return "SETTINGS frame of too many entries";
    case K::ResetFlood:
      return "streams reset faster than allowed";
    case K::TooManyErrorResets:
      return "too many streams reset for protocol errors";
    case K::Terminated:
      return "connection ended by the server";
  }
  return "HTTP/2 protocol error";
}

// Needs nine readable bytes. The length is 24 bits wide, so octets 00 40 00 give 16384; it is not
// compared with any limit here.
FrameHeader parse_frame_header(const std::uint8_t* in) noexcept {
  FrameHeader h;
  h.length = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | std::uint32_t{in[2]};
  h.type = in[3];
  h.flags = in[4];
  // The mask drops the reserved top bit, which a receiver has to ignore.
  h.stream_id = read32(in + 5) & MAX_STREAM_ID;
  return h;
}

// An entry is six octets, a 16-bit id and then a 32-bit value, so entry 2 starts at offset 12.
// There is no bounds check: `i` must be below payload.size() / 6. parse_frame has already refused
// SETTINGS payloads that are not whole entries.
Setting Frame::setting_at(std::size_t i) const noexcept {
  const std::uint8_t* p = payload.data() + i * 6;
  return {static_cast<std::uint16_t>((p[0] << 8) | p[1]), read32(p + 2)};
}

// Checks what can be judged from one frame alone; rules that depend on stream state or frame order
// are left to the caller. The payload defaults to all of `p` and some cases narrow it. It remains
// a view, so the bytes must outlive the Frame.
Expected<Frame, H2Error> parse_frame(const FrameHeader& h,
                                     std::span<const std::uint8_t> p) noexcept {
  Frame f;
  f.header = h;
  f.payload = p;
  switch (static_cast<FrameType>(h.type)) {
    case FrameType::Data: {
      if (h.stream_id == 0) return fail(K::StreamIdRequired);
      auto data = unpad(h, p, 0);
      if (!data) return std::unexpected(data.error());
      // Only the view shrinks: f.header keeps the length from the wire, padding included, which is
      // the amount flow control counts.
      f.payload = *data;
      return f;
    }
    case FrameType::Headers: {
      if (h.stream_id == 0) return fail(K::StreamIdRequired);
      const bool priority = (h.flags & flag::PRIORITY) != 0;
      // The priority fields take five octets: a 32-bit dependency and a weight.
      auto rest = unpad(h, p, priority ? 5 : 0);
      if (!rest) return std::unexpected(rest.error());
      if (priority) {
        // Recorded rather than returned as an error, because an error would lose the header block,
        // and HPACK state is shared by the connection and needs each block decoded in order. The
        // mask removes the exclusive bit before the comparison.
        f.self_dependent = (read32(rest->data()) & MAX_STREAM_ID) == h.stream_id;
        f.payload = rest->subspan(5);
      } else {
        f.payload = *rest;
      }
      return f;
    }
    case FrameType::Priority:
      if (h.stream_id == 0) return fail(K::StreamIdRequired);
      // Must come before the read below, which needs four of these five bytes.
      if (p.size() != 5) return fail(K::PriorityLength);
      if ((read32(p.data()) & MAX_STREAM_ID) == h.stream_id) return fail(K::SelfDependency);
      return f;
    case FrameType::RstStream:
      if (h.stream_id == 0) return fail(K::StreamIdRequired);
      if (p.size() != 4) return fail(K::BadFrameLength);
      f.value = read32(p.data());
      return f;
    case FrameType::Settings:
      if (h.stream_id != 0) return fail(K::StreamIdForbidden);
      // An acknowledgement must be empty; otherwise the payload must be whole entries, so 0 and 12
      // bytes pass and 13 fails. The values are judged separately by check_setting.
      if ((h.flags & flag::ACK) != 0 ? !p.empty() : p.size() % 6 != 0)
        return fail(K::BadFrameLength);
      return f;
    case FrameType::PushPromise:
      return fail(K::PushPromise);
    case FrameType::Ping:
      if (h.stream_id != 0) return fail(K::StreamIdForbidden);
      if (p.size() != 8) return fail(K::BadFrameLength);
      return f;
    case FrameType::Goaway:
      if (h.stream_id != 0) return fail(K::StreamIdForbidden);
      // Eight octets are the minimum: last stream id and error code. Whatever follows is debug
      // data and becomes the payload.
      if (p.size() < 8) return fail(K::BadFrameLength);
      f.last_stream_id = read32(p.data()) & MAX_STREAM_ID;
      f.value = read32(p.data() + 4);
      f.payload = p.subspan(8);
      return f;
    case FrameType::WindowUpdate:
      if (p.size() != 4) return fail(K::BadFrameLength);
      // Masked before the zero test, so 0x80000000 counts as an increment of zero.
      f.value = read32(p.data()) & MAX_WINDOW;
      // Stream 0 stands for the connection's window, so the same mistake has a different scope
      // depending on the id.
      if (f.value == 0)
        return fail(h.stream_id == 0 ? K::ZeroWindowIncrement : K::StreamZeroIncrement);
      return f;
    case FrameType::Continuation:
      if (h.stream_id == 0) return fail(K::StreamIdRequired);
      return f;
  }
  return f;  // a type this side does not know: ignored by the connection
}

// Ids without a case are accepted, as HTTP/2 requires unknown settings to be ignored.
Expected<void, H2Error> check_setting(Setting s) noexcept {
  switch (static_cast<SettingId>(s.id)) {
    case SettingId::EnablePush:
      if (s.value > 1) return fail(K::BadSettingValue);
      break;
    case SettingId::InitialWindowSize:
      // A kind of its own because it maps to FLOW_CONTROL_ERROR, unlike the other bad values.
      if (s.value > MAX_WINDOW) return fail(K::InitialWindowTooLarge);
      break;
    case SettingId::MaxFrameSize:
      if (s.value < MIN_MAX_FRAME_SIZE || s.value > MAX_MAX_FRAME_SIZE)
        return fail(K::BadSettingValue);
      break;
    default:
      break;
  }
  return {};
}

// Fills exactly nine octets that the caller has already reserved. Only the low 24 bits of `length`
// are written, so it must fit in them.
void write_frame_header(std::uint8_t* out, std::uint32_t length, FrameType type, std::uint8_t flags,
                        std::uint32_t stream_id) noexcept {
  out[0] = static_cast<std::uint8_t>(length >> 16);
  out[1] = static_cast<std::uint8_t>(length >> 8);
  out[2] = static_cast<std::uint8_t>(length);
  out[3] = static_cast<std::uint8_t>(type);
  out[4] = flags;
  put32(out + 5, stream_id & MAX_STREAM_ID);
}

// Three settings make an 18-byte payload and 27 bytes in all. An empty span still yields a valid
// SETTINGS frame.
void write_settings(OutputBytes& out, std::span<const Setting> settings) {
  const auto length = static_cast<std::uint32_t>(settings.size() * 6);
  std::uint8_t* p = grow(out, FRAME_HEADER_BYTES + length);
  write_frame_header(p, length, FrameType::Settings, 0, 0);
  p += FRAME_HEADER_BYTES;
  for (const Setting& s : settings) {
    p[0] = static_cast<std::uint8_t>(s.id >> 8);
    p[1] = static_cast<std::uint8_t>(s.id);
    put32(p + 2, s.value);
    p += 6;
  }
}

void write_settings_ack(OutputBytes& out) {
  write_frame_header(grow(out, FRAME_HEADER_BYTES), 0, FrameType::Settings, flag::ACK, 0);
}

// Splits the block into one HEADERS frame and as many CONTINUATION frames as needed, appended
// together because no other frame may come between them. For 40000 bytes and a maximum of 16384 it
// writes 16384, 16384 and 7232 bytes, growing `out` by 40027. `max_frame_size` must not be zero,
// as it is a divisor.
void write_headers(OutputBytes& out, std::uint32_t stream_id, std::span<const std::uint8_t> block,
                   bool end_stream, std::uint32_t max_frame_size) {
  // Rounds up; an empty block still needs one frame to carry the flags.
  const std::size_t frames =
      block.empty() ? 1 : (block.size() + max_frame_size - 1) / max_frame_size;
  std::uint8_t* p = grow(out, frames * FRAME_HEADER_BYTES + block.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t n = std::min<std::size_t>(max_frame_size, block.size() - at);
    std::uint8_t flags = i + 1 == frames ? flag::END_HEADERS : 0;
    // END_STREAM belongs on HEADERS even when CONTINUATION frames follow, since CONTINUATION does
    // not define that flag; END_HEADERS goes on the last frame.
    if (i == 0 && end_stream) flags |= flag::END_STREAM;
    write_frame_header(p, static_cast<std::uint32_t>(n),
                       i == 0 ? FrameType::Headers : FrameType::Continuation, flags, stream_id);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(p + FRAME_HEADER_BYTES, block.data() + at, n);
    p += FRAME_HEADER_BYTES + n;
    at += n;
  }
}

// Writes a single frame without splitting, so the caller keeps `data` within the peer's frame size
// and windows. Empty data with `end_stream` gives a bare nine-byte frame that closes the sending
// side.
void write_data(OutputBytes& out, std::uint32_t stream_id, std::span<const std::uint8_t> data,
                bool end_stream) {
  std::uint8_t* p = grow(out, FRAME_HEADER_BYTES + data.size());
  write_frame_header(p, static_cast<std::uint32_t>(data.size()), FrameType::Data,
                     end_stream ? flag::END_STREAM : 0, stream_id);
  if (!data.empty()) std::memcpy(p + FRAME_HEADER_BYTES, data.data(), data.size());
}

void write_rst_stream(OutputBytes& out, std::uint32_t stream_id, ErrorCode code) {
  std::uint8_t* p = grow(out, FRAME_HEADER_BYTES + 4);
  write_frame_header(p, 4, FrameType::RstStream, 0, stream_id);
  put32(p + FRAME_HEADER_BYTES, static_cast<std::uint32_t>(code));
}

// The payload is the last stream id, the code and then optional debug text; the frame itself
// always goes on stream 0.
void write_goaway(OutputBytes& out, std::uint32_t last_stream_id, ErrorCode code,
                  std::string_view debug) {
  const auto length = static_cast<std::uint32_t>(8 + debug.size());
  std::uint8_t* p = grow(out, FRAME_HEADER_BYTES + length);
  write_frame_header(p, length, FrameType::Goaway, 0, 0);
  put32(p + FRAME_HEADER_BYTES, last_stream_id & MAX_STREAM_ID);
  put32(p + FRAME_HEADER_BYTES + 4, static_cast<std::uint32_t>(code));
  if (!debug.empty()) std::memcpy(p + FRAME_HEADER_BYTES + 8, debug.data(), debug.size());
}

// The fixed-extent span makes the eight-byte length part of the type. An answer to a PING passes
// `ack` and the same eight bytes it received.
void write_ping(OutputBytes& out, bool ack, std::span<const std::uint8_t, 8> opaque) {
  std::uint8_t* p = grow(out, FRAME_HEADER_BYTES + 8);
  write_frame_header(p, 8, FrameType::Ping, ack ? flag::ACK : 0, 0);
  std::memcpy(p + FRAME_HEADER_BYTES, opaque.data(), 8);
}

// Stream 0 raises the connection's window, any other id that stream's. The increment should be at
// least 1, because a receiver treats zero as an error.
void write_window_update(OutputBytes& out, std::uint32_t stream_id, std::uint32_t increment) {
  std::uint8_t* p = grow(out, FRAME_HEADER_BYTES + 4);
  write_frame_header(p, 4, FrameType::WindowUpdate, 0, stream_id);
  put32(p + FRAME_HEADER_BYTES, increment & MAX_WINDOW);
}

}  // namespace kiv::http::h2
