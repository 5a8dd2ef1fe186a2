#pragma once

// The frames of the broker channel. The serving process sends one request per message and the
// broker answers each with one reply; the packet socket keeps message boundaries, so a frame
// needs no framing of its own, and replies match requests by order alone.
//
// Request: verb (1 byte), mode (1 byte), payload length (16-bit little-endian), payload (at
// most 4096 bytes). Reply: status (32-bit little-endian), error number (32-bit little-endian,
// signed). A reply of status 0 carries one descriptor beside it.
//
// Sans-I/O: bytes in, values out; the socket side is in sock.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"

namespace kiv::core::broker::proto {

inline constexpr std::size_t HEADER_BYTES = 4;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 4096;
inline constexpr std::size_t MAX_REQUEST_BYTES = HEADER_BYTES + MAX_PAYLOAD_BYTES;
inline constexpr std::size_t REPLY_BYTES = 8;
// A Bind payload is "{address}/{key}", which never needs more.
inline constexpr std::size_t MAX_BIND_BYTES = 64;

// Load asks for the configuration as the broker read it; Settle tells the broker whether the
// configuration of the last Load now runs (mode byte 1) or was given up (0).
enum class Verb : std::uint8_t { Open = 1, Bind = 2, Exec = 3, Ping = 4, Load = 5, Settle = 6 };

// How the broker opens a file for an Open request.
enum class Mode : std::uint8_t { Read = 0, Append = 1 };

// "Read" or "Append", as diagnostic events name the mode.
std::string_view mode_name(Mode mode) noexcept;

// One request. For Open, `payload` is the path's raw bytes; for Bind, "{address}/{key}"; the
// others carry none. `mode` matters only for Open, `taken` only for Settle. The payload is
// borrowed.
struct Request {
  Verb verb = Verb::Ping;
  Mode mode = Mode::Read;
  std::string_view payload;
  bool taken = false;
};

// Why a request frame could not be decoded (or, on the client, encoded).
struct Malformed {
  enum class Kind : std::uint8_t {
    TooShort,
    TooLong,
    LengthMismatch,
    UnknownVerb,
    UnknownMode,
    BadArgument,
  };
  Kind kind = Kind::TooShort;
  // The offending verb or mode byte for UnknownVerb and UnknownMode.
  std::uint8_t byte = 0;

  // "TooShort", ..., "UnknownVerb(9)", "UnknownMode(2)": the form the broker's warnings show.
  std::string text() const;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};

// A request frame, built in place without allocation.
struct Frame {
  std::array<char, MAX_REQUEST_BYTES> bytes{};
  std::size_t size = 0;
  std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// The frame of `request`; a payload over 4096 bytes is refused (TooLong) and nothing is built.
kiv::Expected<Frame, Malformed> encode(const Request& request);

// The request in the received bytes; its payload points into `bytes`.
kiv::Expected<Request, Malformed> decode(std::string_view bytes);

// Reply statuses. Values above Malformed are never sent and are read as Malformed.
enum class Status : std::uint32_t {
  Success = 0,  // the requested descriptor is attached
  Done = 1,     // nothing to hand over
  Denied = 2,   // outside the allow list, or could not be confirmed within it
  OsError = 3,  // failed with the operating-system error beside it
  Malformed = 4,
};

std::array<char, REPLY_BYTES> encode_response(Status status, std::int32_t os_error = 0) noexcept;

// A decoded reply. A descriptor that came with anything but Success has been closed.
struct Reply {
  enum class Kind : std::uint8_t { Descriptor, Done, Denied, OsError, Malformed };
  Kind kind = Kind::Malformed;
  // For Descriptor: the received descriptor, or none when the broker attached none.
  common::UniqueFd fd;
  // For OsError: the error number.
  int os_error = 0;
};

Reply decode_response(std::string_view bytes, common::UniqueFd fd);

}  // namespace kiv::core::broker::proto
