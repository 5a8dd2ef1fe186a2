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

namespace {

std::uint8_t byte_at(std::string_view bytes, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(bytes[i]);
}

}  // namespace

kiv::Expected<std::size_t, RecordError> Decoder::record_size(std::string_view bytes) {
  if (bytes.size() < HEADER_BYTES) return std::size_t{0};
  if (byte_at(bytes, 0) != VERSION) return std::unexpected(RecordError::version(byte_at(bytes, 0)));
  const auto id = static_cast<std::uint16_t>(byte_at(bytes, 2) << 8 | byte_at(bytes, 3));
  if (id != REQUEST_ID) return std::unexpected(RecordError::request_id(id));
  const std::size_t content = static_cast<std::size_t>(byte_at(bytes, 4)) << 8 | byte_at(bytes, 5);
  return HEADER_BYTES + content + byte_at(bytes, 6);
}

kiv::Expected<std::optional<std::pair<Record, std::size_t>>, RecordError> Decoder::next(
    std::string_view bytes) {
  const std::size_t size = KIV_TRY(record_size(bytes));
  if (size == 0 || bytes.size() < size) return std::nullopt;
  const std::size_t content = static_cast<std::size_t>(byte_at(bytes, 4)) << 8 | byte_at(bytes, 5);
  Record record{.type = byte_at(bytes, 1),
                .request_id = REQUEST_ID,
                .content = bytes.substr(HEADER_BYTES, content)};
  return std::make_pair(record, size);
}

}  // namespace kiv::proxy::fastcgi::record
