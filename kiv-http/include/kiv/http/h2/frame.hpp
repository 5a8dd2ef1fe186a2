#pragma once

// HTTP/2 frames: the 9-byte header, the payload rules of every frame type a client may send,
// and writers for the frames a server sends. Parsing never copies: a parsed frame holds views
// into the bytes handed in. Writers append to a byte buffer the caller owns and reuses.
//
// What is checked here is what one frame shows by itself (its length, flags, stream id and
// padding). What depends on the connection (stream states, windows, the order of frames) is
// the connection's business (connection.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/http/h2/output_bytes.hpp"

namespace kiv::http::h2 {

inline constexpr std::size_t FRAME_HEADER_BYTES = 9;
// What a client sends before its first frame.
inline constexpr std::string_view CLIENT_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// The largest window and the largest stream id (31 bits).
inline constexpr std::uint32_t MAX_WINDOW = 0x7fffffff;
inline constexpr std::uint32_t MAX_STREAM_ID = 0x7fffffff;
// Bounds of SETTINGS_MAX_FRAME_SIZE, and the size both sides assume before it is announced.
inline constexpr std::uint32_t MIN_MAX_FRAME_SIZE = 16384;
inline constexpr std::uint32_t MAX_MAX_FRAME_SIZE = 0xffffff;
inline constexpr std::uint32_t DEFAULT_WINDOW = 65535;

enum class FrameType : std::uint8_t {
  Data = 0,
  Headers = 1,
  Priority = 2,
  RstStream = 3,
  Settings = 4,
  PushPromise = 5,
  Ping = 6,
  Goaway = 7,
  WindowUpdate = 8,
  Continuation = 9,
};

namespace flag {
inline constexpr std::uint8_t END_STREAM = 0x1;
inline constexpr std::uint8_t ACK = 0x1;
inline constexpr std::uint8_t END_HEADERS = 0x4;
inline constexpr std::uint8_t PADDED = 0x8;
inline constexpr std::uint8_t PRIORITY = 0x20;
}  // namespace flag

enum class ErrorCode : std::uint32_t {
  NoError = 0x0,
  ProtocolError = 0x1,
  InternalError = 0x2,
  FlowControlError = 0x3,
  SettingsTimeout = 0x4,
  StreamClosed = 0x5,
  FrameSizeError = 0x6,
  RefusedStream = 0x7,
  Cancel = 0x8,
  CompressionError = 0x9,
  ConnectError = 0xa,
  EnhanceYourCalm = 0xb,
  InadequateSecurity = 0xc,
  Http11Required = 0xd,
};

// The name a code has on the wire's documentation ("PROTOCOL_ERROR"), "UNKNOWN" for others.
std::string_view error_code_name(ErrorCode code) noexcept;

enum class SettingId : std::uint16_t {
  HeaderTableSize = 0x1,
  EnablePush = 0x2,
  MaxConcurrentStreams = 0x3,
  InitialWindowSize = 0x4,
  MaxFrameSize = 0x5,
  MaxHeaderListSize = 0x6,
};

struct Setting {
  std::uint16_t id = 0;  // a SettingId, or one this side does not know
  std::uint32_t value = 0;
};

// Why a frame, or the connection that carried it, is refused. Each kind maps to the error code
// sent to the peer and says whether it ends only the stream or the whole connection.
class H2Error {
 public:
  enum class Kind : std::uint8_t {
    BadPreface,                // the client did not open with the preface
    FirstFrameNotSettings,     // its first frame was not SETTINGS
    FrameTooLarge,             // above the frame size this side announced
    BadFrameLength,            // a frame whose type fixes its length has another one
    StreamIdRequired,          // a stream's frame on stream 0
    StreamIdForbidden,         // a connection's frame on a stream
    BadPadding,                // padding as long as the frame or longer
    SelfDependency,            // PRIORITY or HEADERS making a stream depend on itself
    PriorityLength,            // PRIORITY of another length than 5
    BadSettingValue,           // ENABLE_PUSH other than 0 or 1, MAX_FRAME_SIZE out of range
    InitialWindowTooLarge,     // SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1
    ZeroWindowIncrement,       // WINDOW_UPDATE of 0 on the connection
    StreamZeroIncrement,       // WINDOW_UPDATE of 0 on a stream
    PushPromise,               // clients may not push
    ExpectedContinuation,      // another frame inside a header block
    UnexpectedContinuation,    // CONTINUATION outside a header block, or on another stream
    BadStreamId,               // a stream id a client may not open (even, or not increasing)
    IdleStream,                // a frame on a stream the client never opened
    ClosedStream,              // DATA or HEADERS on a stream that is closed
    StreamHalfClosed,          // DATA or HEADERS after the client ended the stream
    ConnectionWindowExceeded,  // more DATA than the connection's window allows
    StreamWindowExceeded,      // more DATA than the stream's window allows
    ConnectionWindowOverflow,  // a window raised above 2^31-1
    StreamWindowOverflow,
    TrailersWithoutEnd,    // a second header block that does not end the stream
    TooManyStreams,        // a new stream beyond the streams announced
    Compression,           // a header block that does not decode
    TooManyContinuations,  // a header block in too many frames
    HeaderBlockTooLarge,   // a header block of too many bytes
    FrameFlood,            // too many frames that ask for work and carry no request
    UnreadControlFrames,   // answers to the client's frames pile up unread
    ResetFlood,            // streams reset by the client faster than allowed
    TooManySettings,       // a SETTINGS frame of more entries than a client has to say
    TooManyErrorResets,    // too many streams reset for the client's faults
    Terminated,            // this side ended the connection
  };

  explicit H2Error(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  ErrorCode code() const noexcept;
  // True when the error ends only the stream the frame was on.
  bool stream_scope() const noexcept;
  std::string_view message() const noexcept;
  friend bool operator==(H2Error, H2Error) = default;

 private:
  Kind kind_;
};

struct FrameHeader {
  std::uint32_t length = 0;  // of the payload
  std::uint8_t type = 0;     // a FrameType, or one this side does not know
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;  // the reserved bit dropped
};

// `in` holds at least FRAME_HEADER_BYTES.
FrameHeader parse_frame_header(const std::uint8_t* in) noexcept;

// One frame's payload, checked. Views point into the payload handed to parse_frame.
struct Frame {
  FrameHeader header;
  // DATA: the data without padding; HEADERS and CONTINUATION: the header block fragment
  // without padding and priority; SETTINGS: the entries (read with setting_at); PING: the 8
  // opaque bytes; GOAWAY: the debug data; other types: the whole payload.
  std::span<const std::uint8_t> payload;
  // RST_STREAM and GOAWAY: the error code; WINDOW_UPDATE: the increment.
  std::uint32_t value = 0;
  std::uint32_t last_stream_id = 0;  // GOAWAY
  // HEADERS whose priority names its own stream: the stream is refused, yet its block still
  // has to be decoded.
  bool self_dependent = false;

  std::size_t setting_count() const noexcept { return payload.size() / 6; }
  Setting setting_at(std::size_t i) const noexcept;
};

// Checks the payload rules of the frame's type; unknown types pass untouched.
Expected<Frame, H2Error> parse_frame(const FrameHeader& header,
                                     std::span<const std::uint8_t> payload) noexcept;

// Checks one setting received from a client; unknown ids pass (they are ignored).
Expected<void, H2Error> check_setting(Setting s) noexcept;

// Writers. Each appends one or more whole frames to `out`.
void write_frame_header(std::uint8_t* out, std::uint32_t length, FrameType type, std::uint8_t flags,
                        std::uint32_t stream_id) noexcept;
void write_settings(OutputBytes& out, std::span<const Setting> settings);
void write_settings_ack(OutputBytes& out);
// HEADERS and as many CONTINUATION frames as `max_frame_size` asks for.
void write_headers(OutputBytes& out, std::uint32_t stream_id, std::span<const std::uint8_t> block,
                   bool end_stream, std::uint32_t max_frame_size);
// One DATA frame: `data` fits the peer's frame size.
void write_data(OutputBytes& out, std::uint32_t stream_id, std::span<const std::uint8_t> data,
                bool end_stream);
void write_rst_stream(OutputBytes& out, std::uint32_t stream_id, ErrorCode code);
void write_goaway(OutputBytes& out, std::uint32_t last_stream_id, ErrorCode code,
                  std::string_view debug = {});
void write_ping(OutputBytes& out, bool ack, std::span<const std::uint8_t, 8> opaque);
void write_window_update(OutputBytes& out, std::uint32_t stream_id, std::uint32_t increment);

}  // namespace kiv::http::h2
