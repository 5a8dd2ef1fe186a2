#include "kiv/proxy/fastcgi/params.hpp"

#include <algorithm>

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

}  // namespace kiv::proxy::fastcgi::params
