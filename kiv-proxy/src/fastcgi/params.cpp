/*
 * Encodes request parameters as FastCGI PARAMS records at the end of a caller's string. A stream
 * that fits one record takes a single-write path in append; a larger one is split by records.
 * Either way an empty PARAMS record closes the stream. The variant that sets the content length
 * rebuilds the parameters first and then goes through append too.
 */
#include "kiv/proxy/fastcgi/params.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "kiv/proxy/fastcgi/record.hpp"

namespace kiv::proxy::fastcgi::params {

namespace {

char* put_bytes(char* out, std::string_view bytes) noexcept {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

std::string_view as_view(const std::array<char, record::HEADER_BYTES>& bytes) noexcept {
  return {bytes.data(), bytes.size()};
}

}  // namespace

// A stream one byte over MAX_CONTENT_BYTES becomes a full record, a one-byte record and the empty
// one; an empty stream gives only the empty one.
void records(std::string& out, std::string_view stream) {
  while (!stream.empty()) {
    const std::size_t take = std::min(stream.size(), record::MAX_CONTENT_BYTES);
    record::push(out, record::PARAMS, stream.substr(0, take));
    stream.remove_prefix(take);
  }
  record::push(out, record::PARAMS, {});
}

kiv::Expected<void, TooLong> append(std::string& out, const engine::phases::FastCgiParams& params) {
  // Tested before out is touched, so a refused request leaves it unchanged.
  if (const auto name = params.too_long()) return std::unexpected(TooLong{*name});
  const std::string_view stream = params.stream();
  const std::size_t size = stream.size();
  if (size > record::MAX_CONTENT_BYTES) {
    records(out, stream);
    return {};
  }
  // The record and the empty one after it, written in one step into room made once. The size
  // handed to the writer may be the capacity reserved rather than the one asked for: the
  // writer answers with the end of what it wrote.
  const std::size_t at = out.size();
  // An empty stream needs just the closing header, as a second empty record would follow the end
  // of the stream.
  const std::size_t headers = size != 0 ? 2 : 1;
  out.resize_and_overwrite(at + headers * record::HEADER_BYTES + size,
                           [&](char* begin, std::size_t) {
                             char* p = begin + at;
                             if (size != 0) {
                               p = put_bytes(p, as_view(record::header(record::PARAMS, size)));
                               p = put_bytes(p, stream);
                             }
                             p = put_bytes(p, as_view(record::header(record::PARAMS, 0)));
                             return static_cast<std::size_t>(p - begin);
                           });
  return {};
}

// The first CONTENT_LENGTH keeps its position but takes the given value, later duplicates are
// dropped, and a missing one is added last. With value 9, the pairs A, CONTENT_LENGTH=5, B,
// CONTENT_LENGTH=7 become A, CONTENT_LENGTH=9, B.
kiv::Expected<void, TooLong> append_with_content_length(std::string& out,
                                                        const engine::phases::FastCgiParams& params,
                                                        std::string_view value) {
  if (const auto name = params.too_long()) return std::unexpected(TooLong{*name});
  constexpr std::string_view NAME = "CONTENT_LENGTH";
  engine::phases::FastCgiParams fixed;
  bool placed = false;
  engine::phases::FastCgiParams::Reader read = params.reader();
  while (const auto pair = read.next()) {
    if (pair->name != NAME) {
      fixed.push(pair->name, pair->value);
    } else if (!placed) {
      fixed.push(NAME, value);
      placed = true;
    }
  }
  if (!placed) fixed.push(NAME, value);
  return append(out, fixed);
}

}  // namespace kiv::proxy::fastcgi::params
