/*
 * Packs and unpacks the messages between the serving process and the broker. A request is a verb
 * byte, a mode byte, a 16-bit little-endian payload length and the payload; encode checks only the
 * payload's size, while decode enforces what each verb may carry. A reply has a fixed size and
 * holds a 32-bit status and then a 32-bit system error, both little-endian, with any descriptor
 * travelling beside the bytes. Failures come back as values: a Malformed from the request
 * functions, an unchanged default Reply from decode_response.
 */
#include "kiv/core/broker/proto.hpp"

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace kiv::core::broker::proto {
namespace {

constexpr std::uint32_t read_u32_le(const char* p) noexcept {
  std::uint32_t value = 0;
  // Starts at the highest byte, so 13 0 0 0 reads as 13 whatever the host's byte order. The cast
  // to unsigned keeps a byte such as 0xff from sign-extending over the bits already gathered.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(p[i]);
  return value;
}

constexpr void write_u32_le(char* p, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string_view mode_name(Mode mode) noexcept { return mode == Mode::Append ? "Append" : "Read"; }

std::string Malformed::text() const {
  switch (kind) {
    case Kind::TooShort:
      return "TooShort";
    case Kind::TooLong:
      return "TooLong";
    case Kind::LengthMismatch:
      return "LengthMismatch";
    case Kind::UnknownVerb:
      return fmt::format("UnknownVerb({})", byte);
    case Kind::UnknownMode:
      return fmt::format("UnknownMode({})", byte);
    case Kind::BadArgument:
      return "BadArgument";
  }
  return "BadArgument";
}

kiv::Expected<Frame, Malformed> encode(const Request& request) {
  // This guards the memcpy below, which has no bound of its own, and the 16-bit length field, in
  // which 65536 would become 0.
  if (request.payload.size() > MAX_PAYLOAD_BYTES) {
    return std::unexpected(Malformed{Malformed::Kind::TooLong});
  }
  Frame frame;
  const auto length = static_cast<std::uint16_t>(request.payload.size());
  frame.bytes[0] = static_cast<char>(request.verb);
  // Only Open has a mode and only Settle a flag; the broker refuses any other verb whose mode
  // byte is not 0.
  char mode = 0;
  if (request.verb == Verb::Open) mode = static_cast<char>(request.mode);
  if (request.verb == Verb::Settle) mode = request.taken ? 1 : 0;
  frame.bytes[1] = mode;
  // Low byte first: a length of 300 is written as 44, then 1.
  frame.bytes[2] = static_cast<char>(length & 0xff);
  frame.bytes[3] = static_cast<char>(length >> 8);
  // An empty payload may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!request.payload.empty()) {
    std::memcpy(frame.bytes.data() + HEADER_BYTES, request.payload.data(), request.payload.size());
  }
  frame.size = HEADER_BYTES + request.payload.size();
  return frame;
}

kiv::Expected<Request, Malformed> decode(std::string_view bytes) {
  using Kind = Malformed::Kind;
  // Has to come before the header bytes are read by index.
  if (bytes.size() < HEADER_BYTES) return std::unexpected(Malformed{Kind::TooShort});
  if (bytes.size() > MAX_REQUEST_BYTES) return std::unexpected(Malformed{Kind::TooLong});
  const auto verb = static_cast<std::uint8_t>(bytes[0]);
  const auto mode = static_cast<std::uint8_t>(bytes[1]);
  const std::size_t length = static_cast<unsigned char>(bytes[2]) |
                             (static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8);
  // The match must be exact, so surplus bytes are refused just like a cut-off payload: with 5
  // bytes after the header, only a declared length of 5 passes.
  if (length != bytes.size() - HEADER_BYTES) {
    return std::unexpected(Malformed{Kind::LengthMismatch});
  }
  const std::string_view payload = bytes.substr(HEADER_BYTES);
  switch (verb) {
    case static_cast<std::uint8_t>(Verb::Open):
      // Checked before the cast below, so that only 0 and 1 are turned into a Mode.
      if (mode > 1) return std::unexpected(Malformed{Kind::UnknownMode, mode});
      if (payload.empty()) return std::unexpected(Malformed{Kind::BadArgument});
      return Request{Verb::Open, static_cast<Mode>(mode), payload};
    case static_cast<std::uint8_t>(Verb::Bind):
      if (mode != 0) return std::unexpected(Malformed{Kind::UnknownMode, mode});
      // Only the size is judged here; whether the text names an address and key is decided later,
      // by Broker::handle_bind.
      if (payload.empty() || payload.size() > MAX_BIND_BYTES) {
        return std::unexpected(Malformed{Kind::BadArgument});
      }
      return Request{Verb::Bind, Mode::Read, payload};
    case static_cast<std::uint8_t>(Verb::Exec):
    case static_cast<std::uint8_t>(Verb::Ping):
    case static_cast<std::uint8_t>(Verb::Load):
      // These verbs carry nothing. A non-zero mode byte is reported as BadArgument here, not as
      // UnknownMode as for the other verbs.
      if (mode != 0 || !payload.empty()) return std::unexpected(Malformed{Kind::BadArgument});
      return Request{static_cast<Verb>(verb), Mode::Read, {}};
    case static_cast<std::uint8_t>(Verb::Settle):
      if (mode > 1) return std::unexpected(Malformed{Kind::UnknownMode, mode});
      if (!payload.empty()) return std::unexpected(Malformed{Kind::BadArgument});
      // For Settle the mode byte is the taken flag, and Mode::Read merely fills the field.
      return Request{Verb::Settle, Mode::Read, {}, mode == 1};
    default:
      return std::unexpected(Malformed{Kind::UnknownVerb, verb});
  }
}

std::array<char, REPLY_BYTES> encode_response(Status status, std::int32_t os_error) noexcept {
  std::array<char, REPLY_BYTES> out{};
  write_u32_le(out.data(), static_cast<std::uint32_t>(status));
  // The error is sent as its 32-bit pattern, and decode_response casts it back, so the sign
  // survives.
  write_u32_le(out.data() + 4, static_cast<std::uint32_t>(os_error));
  return out;
}

// Owns `fd` from the call on. Only Success moves it into the reply; with any other status it is
// closed on return, so a stray descriptor does not leak.
Reply decode_response(std::string_view bytes, common::UniqueFd fd) {
  Reply reply;
  if (bytes.size() != REPLY_BYTES) return reply;  // Malformed; `fd` closes with it
  // The broker writes bytes 1 to 3 of the status as zero; byte 0 decides.
  const auto status = static_cast<unsigned char>(bytes[0]);
  switch (status) {
    case static_cast<unsigned char>(Status::Success):
      reply.kind = Reply::Kind::Descriptor;
      reply.fd = std::move(fd);
      break;
    case static_cast<unsigned char>(Status::Done):
      reply.kind = Reply::Kind::Done;
      break;
    case static_cast<unsigned char>(Status::Denied):
      reply.kind = Reply::Kind::Denied;
      break;
    case static_cast<unsigned char>(Status::OsError):
      reply.kind = Reply::Kind::OsError;
      // The error field is read for this status alone; the other replies keep the default.
      reply.os_error = static_cast<std::int32_t>(read_u32_le(bytes.data() + 4));
      break;
    // An unknown status leaves the reply as constructed, the same result as a wrong size.
    default:
      break;
  }
  return reply;
}

}  // namespace kiv::core::broker::proto
