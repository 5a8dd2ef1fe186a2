/*
 * Frames FastCGI records in both directions and builds the errors reported for a broken exchange.
 * Outgoing records are a header followed by content, without padding. Incoming bytes may be cut
 * anywhere, so the stream decoder keeps its place in the record between calls, moving from header
 * to content to padding and back.
 */
#include "kiv/proxy/fastcgi/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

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

// Lengths go high byte first: 300 is written as 1 and 44. A length above 65535 would lose its
// upper bits, so callers split longer content beforehand. The closing zeros declare no padding.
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

// Expects a header already found bad: when the version matches, the request id is blamed without
// being compared.
RecordError Decoder::header_error(std::string_view bytes) {
  if (byte_at(bytes, 0) != VERSION) return RecordError::version(byte_at(bytes, 0));
  return RecordError::request_id(request_id(bytes));
}

// Each call handles one stage at most, so the caller drops the consumed bytes and calls again with
// the rest. A record of 5 content and 3 padding bytes, all at hand, takes three calls consuming 8,
// 5 and 3.
kiv::Expected<StreamDecoder::Step, RecordError> StreamDecoder::next(std::string_view bytes) {
  Step step;
  if (!in_record_) {
    const std::size_t take = std::min(HEADER_BYTES - header_have_, bytes.size());
    std::memcpy(header_.data() + header_have_, bytes.data(), take);
    header_have_ += take;
    step.consumed = take;
    if (header_have_ < HEADER_BYTES) return step;
    const std::string_view header(header_.data(), HEADER_BYTES);
    KIV_TRY(Decoder::record_size(header));
    // Cleared for the next record only once this header has passed.
    header_have_ = 0;
    const auto byte = [&header](std::size_t i) { return static_cast<std::uint8_t>(header[i]); };
    type_ = byte(1);
    content_length_ = content_left_ = static_cast<std::size_t>(byte(4)) << 8 | byte(5);
    padding_left_ = byte(6);
    step.began = true;
  } else if (content_left_ != 0) {
    // A view into the caller's bytes, valid only as long as they are.
    step.content = bytes.substr(0, std::min(content_left_, bytes.size()));
    step.consumed = step.content.size();
    content_left_ -= step.consumed;
  } else {
    step.consumed = std::min(padding_left_, bytes.size());
    padding_left_ -= step.consumed;
  }
  // A record with neither content nor padding begins and ends in the same step.
  in_record_ = content_left_ != 0 || padding_left_ != 0;
  step.ended = !in_record_;
  return step;
}

}  // namespace kiv::proxy::fastcgi::record
