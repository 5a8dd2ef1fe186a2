#include "kiv/proxy/fastcgi/params.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "kiv/proxy/fastcgi/record.hpp"

namespace kiv::proxy::fastcgi::params {

namespace {

// Writes `length` at `out` as push_len does; the end of what it wrote.
char* put_len(char* out, std::uint64_t length) noexcept {
  if (length < 128) {
    *out = static_cast<char>(length);
    return out + 1;
  }
  const std::uint64_t marked = length | (std::uint64_t{1} << 31);
  out[0] = static_cast<char>((marked >> 24) & 0xff);
  out[1] = static_cast<char>((marked >> 16) & 0xff);
  out[2] = static_cast<char>((marked >> 8) & 0xff);
  out[3] = static_cast<char>(marked & 0xff);
  return out + 4;
}

char* put_bytes(char* out, std::string_view bytes) noexcept {
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return out + bytes.size();
}

// Copies the `n` bytes at `from` to `out`, for n from sizeof(Word) to twice that: the first
// and the last sizeof(Word) bytes, which overlap in the middle. Both are read before either
// is written.
template <class Word>
[[gnu::always_inline]] inline void copy_ends(char* out, const char* from, std::size_t n) noexcept {
  Word head;
  Word tail;
  std::memcpy(&head, from, sizeof(Word));
  std::memcpy(&tail, from + n - sizeof(Word), sizeof(Word));
  std::memcpy(out, &head, sizeof(Word));
  std::memcpy(out + n - sizeof(Word), &tail, sizeof(Word));
}

struct Bytes16 {
  char b[16];
};

// put_bytes for the names and values of a usual request, most of them below 32 bytes: two
// fixed-size moves that overlap in the middle copy them exactly, where a call to the general
// copy would cost more than the copy itself.
[[gnu::always_inline]] inline char* put_short(char* out, std::string_view bytes) noexcept {
  const char* from = bytes.data();
  const std::size_t n = bytes.size();
  if (n > 32) return put_bytes(out, bytes);
  if (n >= 16) {
    copy_ends<Bytes16>(out, from, n);
  } else if (n >= 8) {
    copy_ends<std::uint64_t>(out, from, n);
  } else if (n >= 4) {
    copy_ends<std::uint32_t>(out, from, n);
  } else if (n != 0) {
    out[0] = from[0];
    out[n / 2] = from[n / 2];
    out[n - 1] = from[n - 1];
  }
  return out + n;
}

// Writes the stream of `pairs` at `out`, which has room for it; the end of what it wrote.
char* put_pairs(char* out, const Pairs& pairs) noexcept {
  for (const auto& [name, value] : pairs) {
    // Nearly every name and value is short enough for the 1-byte form: both lengths at once.
    if (name.size() < 128 && value.size() < 128) {
      out[0] = static_cast<char>(name.size());
      out[1] = static_cast<char>(value.size());
      out += 2;
    } else {
      out = put_len(out, name.size());
      out = put_len(out, value.size());
    }
    out = put_short(out, name);
    out = put_short(out, value);
  }
  return out;
}

std::size_t len_bytes(std::size_t length) noexcept { return length < 128 ? 1 : 4; }

std::string_view as_view(const std::array<char, record::HEADER_BYTES>& bytes) noexcept {
  return {bytes.data(), bytes.size()};
}

}  // namespace

void push_len(std::string& out, std::uint64_t length) {
  char bytes[4];
  out.append(bytes, put_len(bytes, length));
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
  stream.resize_and_overwrite(size, [&](char* begin, std::size_t) {
    return static_cast<std::size_t>(put_pairs(begin, pairs) - begin);
  });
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
  // The record and the empty one after it, written in one step into room made once. The size
  // handed to the writer may be the capacity reserved rather than the one asked for: the
  // writer answers with the end of what it wrote.
  const std::size_t at = out.size();
  const std::size_t headers = size != 0 ? 2 : 1;
  out.resize_and_overwrite(at + headers * record::HEADER_BYTES + size,
                           [&](char* begin, std::size_t) {
                             char* p = begin + at;
                             if (size != 0) {
                               p = put_bytes(p, as_view(record::header(record::PARAMS, size)));
                               p = put_pairs(p, pairs);
                             }
                             p = put_bytes(p, as_view(record::header(record::PARAMS, 0)));
                             return static_cast<std::size_t>(p - begin);
                           });
  return {};
}

}  // namespace kiv::proxy::fastcgi::params
