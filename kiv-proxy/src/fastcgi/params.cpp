#include "kiv/proxy/fastcgi/params.hpp"

#include <algorithm>
#include <array>

#include "kiv/proxy/fastcgi/record.hpp"

namespace kiv::proxy::fastcgi::params {

void push_len(std::string& out, std::uint64_t length) {
  if (length < 128) {
    out.push_back(static_cast<char>(length));
    return;
  }
  const std::uint64_t marked = length | (std::uint64_t{1} << 31);
  const char bytes[4] = {static_cast<char>((marked >> 24) & 0xff),
                         static_cast<char>((marked >> 16) & 0xff),
                         static_cast<char>((marked >> 8) & 0xff), static_cast<char>(marked & 0xff)};
  out.append(bytes, 4);
}

namespace {

std::size_t len_bytes(std::size_t length) noexcept { return length < 128 ? 1 : 4; }

}  // namespace

kiv::Expected<std::string, TooLong> encode(const Pairs& pairs) {
  std::size_t size = 0;
  for (const auto& [name, value] : pairs) {
    if (name.size() > MAX_LENGTH || value.size() > MAX_LENGTH) {
      return std::unexpected(TooLong{std::string_view(name).substr(0, 64)});
    }
    size += name.size() + value.size() + 8;
  }
  std::string stream;
  stream.reserve(size);
  for (const auto& [name, value] : pairs) {
    push_len(stream, name.size());
    push_len(stream, value.size());
    stream.append(name);
    stream.append(value);
  }
  return stream;
}

void records(std::string& out, std::string_view stream) {
  while (!stream.empty()) {
    const std::size_t take = std::min(stream.size(), record::MAX_CONTENT_BYTES);
    record::push(out, record::PARAMS, stream.substr(0, take));
    stream.remove_prefix(take);
  }
  record::push(out, record::PARAMS, {});
}

kiv::Expected<void, TooLong> append(std::string& out, const Pairs& pairs) {
  std::size_t size = 0;
  for (const auto& [name, value] : pairs) {
    if (name.size() > MAX_LENGTH || value.size() > MAX_LENGTH) {
      return std::unexpected(TooLong{std::string_view(name).substr(0, 64)});
    }
    size += len_bytes(name.size()) + len_bytes(value.size()) + name.size() + value.size();
  }
  if (size > record::MAX_CONTENT_BYTES) {
    const std::string stream = KIV_TRY(encode(pairs));
    records(out, stream);
    return {};
  }
  out.reserve(out.size() + 2 * record::HEADER_BYTES + size);
  if (size != 0) {
    const std::array<char, record::HEADER_BYTES> h = record::header(record::PARAMS, size);
    out.append(h.data(), h.size());
    for (const auto& [name, value] : pairs) {
      push_len(out, name.size());
      push_len(out, value.size());
      out.append(name);
      out.append(value);
    }
  }
  record::push(out, record::PARAMS, {});
  return {};
}

}  // namespace kiv::proxy::fastcgi::params
