#include "kiv/proxy/fastcgi/record.hpp"

#include <fmt/format.h>

namespace kiv::proxy::fastcgi::record {

RecordError RecordError::closed() {
  return RecordError(Kind::Closed, "upstream closed the FastCGI connection");
}

RecordError RecordError::truncated() {
  return RecordError(Kind::Truncated, "upstream prematurely closed connection");
}

RecordError RecordError::version(std::uint8_t version) {
  return RecordError(Kind::Version,
                     fmt::format("upstream sent unsupported FastCGI protocol version: {}",
                                 static_cast<unsigned>(version)));
}

RecordError RecordError::request_id(std::uint16_t id) {
  return RecordError(Kind::RequestId,
                     fmt::format("upstream sent unexpected FastCGI request id: {}", id));
}

RecordError RecordError::io(std::string text) { return RecordError(Kind::Io, std::move(text)); }

std::array<char, HEADER_BYTES> header(std::uint8_t type, std::size_t content_len) noexcept {
  return {static_cast<char>(VERSION),
          static_cast<char>(type),
          static_cast<char>(REQUEST_ID >> 8),
          static_cast<char>(REQUEST_ID & 0xff),
          static_cast<char>((content_len >> 8) & 0xff),
          static_cast<char>(content_len & 0xff),
          0,
          0};
}

void push(std::string& out, std::uint8_t type, std::string_view content) {
  const std::array<char, HEADER_BYTES> h = header(type, content.size());
  out.append(h.data(), h.size());
  out.append(content);
}

RecordError Decoder::header_error(std::string_view bytes) {
  if (byte_at(bytes, 0) != VERSION) return RecordError::version(byte_at(bytes, 0));
  return RecordError::request_id(request_id(bytes));
}

}  // namespace kiv::proxy::fastcgi::record
