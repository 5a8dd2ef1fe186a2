#include "kiv/proxy/upstream/request_body.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include "kiv/common/text.hpp"
#include "kiv/engine/vars.hpp"

namespace kiv::proxy::server {

std::optional<std::uint64_t> declared_length(std::span<const http::HeaderField> fields) noexcept {
  for (const http::HeaderField& field : fields) {
    if (!common::iequals(field.name, "content-length")) continue;
    // Only the first counts, and only when it is text.
    if (!engine::vars::is_visible_text(field.value)) return std::nullopt;
    std::string_view text = field.value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    return value;
  }
  return std::nullopt;
}

std::uint16_t collect_status(CollectFailure failure) noexcept {
  switch (failure) {
    case CollectFailure::TooLarge:
      return 413;
    case CollectFailure::TimedOut:
      return 408;
    case CollectFailure::BodyError:
      return 502;
  }
  return 502;
}

http::Task<kiv::Expected<std::string, CollectFailure>> collect_limited(http::BodyReader& reader,
                                                                       std::uint64_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await reader.read();
    if (!piece) {
      co_return std::unexpected(piece.error().kind() == http::BodyError::Kind::TimedOut
                                    ? CollectFailure::TimedOut
                                    : CollectFailure::BodyError);
    }
    if (piece->empty()) co_return body;
    if (limit != 0 && body.size() + piece->size() > limit) {
      co_return std::unexpected(CollectFailure::TooLarge);
    }
    body.append(*piece);
  }
}

RequestBody RequestBody::buffered(std::shared_ptr<const std::string> bytes) noexcept {
  RequestBody body;
  body.bytes_ = std::move(bytes);
  return body;
}

RequestBody RequestBody::streamed(http::BodyReader& reader, std::uint64_t declared) noexcept {
  RequestBody body;
  body.reader_ = &reader;
  body.declared_ = declared;
  return body;
}

std::uint64_t RequestBody::len() const noexcept {
  if (reader_ != nullptr) return declared_;
  return bytes_ ? bytes_->size() : 0;
}

RequestBody RequestBody::share() const noexcept {
  RequestBody body;
  body.bytes_ = bytes_;
  return body;
}

http::Task<kiv::Expected<void, UpstreamError>> RequestBody::write_with_head(
    UpStream& conn, std::string_view head, const ProxyTimeouts& timeouts) {
  if (reader_ != nullptr || !bytes_ || bytes_->empty()) {
    auto written = co_await conn.write(head, timeouts.send);
    if (!written || reader_ == nullptr) co_return written;
    co_return co_await write_to(conn, timeouts);
  }
  const std::array<asio::const_buffer, 2> buffers{
      asio::const_buffer(head.data(), head.size()),
      asio::const_buffer(bytes_->data(), bytes_->size())};
  co_return co_await conn.write(buffers, timeouts.send);
}

http::Task<kiv::Expected<void, UpstreamError>> RequestBody::write_to(
    UpStream& conn, const ProxyTimeouts& timeouts) {
  if (reader_ == nullptr) {
    if (!bytes_ || bytes_->empty()) co_return kiv::Expected<void, UpstreamError>();
    co_return co_await conn.write(*bytes_, timeouts.send);
  }
  std::uint64_t total = 0;
  for (;;) {
    auto piece = co_await reader_->read();
    if (!piece) {
      if (piece.error().kind() == http::BodyError::Kind::TimedOut)
        co_return std::unexpected(timed_out());
      co_return std::unexpected(
          UpstreamError(UpstreamError::Kind::BrokenPipe, "client body failed"));
    }
    if (piece->empty()) break;
    total += piece->size();
    if (total > declared_) {
      co_return std::unexpected(invalid_data("client body exceeded its declared length"));
    }
    auto written = co_await conn.write(*piece, timeouts.send);
    if (!written) co_return written;
  }
  // The upstream waits for the bytes still due and would read the next request on this
  // connection as their rest: the exchange fails and the connection is closed.
  if (total < declared_) {
    co_return std::unexpected(UpstreamError(UpstreamError::Kind::BrokenPipe, "client body failed"));
  }
  co_return kiv::Expected<void, UpstreamError>();
}

}  // namespace kiv::proxy::server
