// Header blocks, differential: our decoder and nghttp2's inflater, each with its own dynamic
// table carried across the blocks of one input, must accept the same blocks with the same
// fields and refuse the same blocks. Then the fields of each accepted block go through our
// encoder (as a response would) and must come back the same from nghttp2's inflater and from a
// second decoder of ours, which follow the encoder's table and its size updates.
//
// Input: blocks, each prefixed with its length in two bytes (big-endian); a last block shorter
// than its length is taken as it is. The first byte also picks the table size both decoders
// advertise from the second block on, and the peer table size the encoder is told before the
// third block.
//
// A third decoder of ours decodes the same blocks under a header list bound picked by the
// input: it must accept and refuse exactly the blocks the others do (a list past the bound is
// still decoded whole, to keep its table in step), hand over the fields up to the bound, and
// say the list was too large exactly when the fields pass it.
//
// Known difference kept out of the comparison: nghttp2 refuses strings longer than 64 KiB
// (an error we would give only as a truncated block); the input is capped below that.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kiv/http/h2/hpack.hpp"

using kiv::http::h2::DecodedField;
using kiv::http::h2::field_token_of;
using kiv::http::h2::HpackDecoder;
using kiv::http::h2::HpackEncoder;

namespace {

struct Field {
  std::string name, value;
  bool never_indexed;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct Inflater {
  nghttp2_hd_inflater* p = nullptr;
  Inflater() {
    if (nghttp2_hd_inflate_new(&p) != 0) std::abort();
  }
  ~Inflater() { nghttp2_hd_inflate_del(p); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  std::optional<Fields> inflate(const std::uint8_t* in, std::size_t left) {
    Fields out;
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(p, &nv, &flags, in, left, 1);
      if (n < 0) return std::nullopt;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out.push_back({std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                       std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen),
                       (nv.flags & NGHTTP2_NV_FLAG_NO_INDEX) != 0});
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (n == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) std::abort();  // no progress
    }
    nghttp2_hd_inflate_end_headers(p);
    return out;
  }
};

std::optional<Fields> decode(HpackDecoder& d, const std::uint8_t* in, std::size_t n,
                             std::size_t max_list = SIZE_MAX, bool* too_large = nullptr) {
  Fields out;
  auto r = d.decode({in, n}, max_list, [&](const DecodedField& f) {
    if (f.token != field_token_of(f.name)) std::abort();
    out.push_back({std::string(f.name), std::string(f.value), f.never_indexed});
  });
  if (!r) {
    if (r.error().message().empty()) std::abort();
    return std::nullopt;
  }
  if (too_large != nullptr)
    *too_large = r->list_too_large;
  else if (r->list_too_large)
    std::abort();
  return out;
}

bool three_digits(const std::string& v) {
  return v.size() == 3 && v[0] >= '1' && v[0] <= '9' && v[1] >= '0' && v[1] <= '9' && v[2] >= '0' &&
         v[2] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 60000) return 0;
  const std::uint32_t peer_sizes[] = {4096, 0, 100, 256, 64, 1000, 4096, 40};
  const std::uint32_t peer_size = peer_sizes[data[0] & 7];
  const std::uint32_t decoder_sizes[] = {4096, 4096, 0, 100, 256, 8192, 64, 65536};
  const std::uint32_t decoder_size = decoder_sizes[(data[0] >> 3) & 7];

  HpackDecoder ours;
  HpackDecoder bounded;
  const std::size_t max_list = std::size_t{data[0]} * 16;
  Inflater theirs;
  HpackEncoder encoder;
  HpackDecoder back;
  Inflater back_theirs;
  std::vector<std::uint8_t> out;

  std::size_t at = 0;
  for (int block = 0; at < size; ++block) {
    std::size_t len = size - at;
    if (len >= 2) {
      len = std::min<std::size_t>((std::size_t{data[at]} << 8) | data[at + 1], size - at - 2);
      at += 2;
    }
    const std::uint8_t* in = data + at;
    at += len;
    if (block == 1 && decoder_size != 4096) {
      ours.set_max_table_size(decoder_size);
      bounded.set_max_table_size(decoder_size);
      if (nghttp2_hd_inflate_change_table_size(theirs.p, decoder_size) != 0) std::abort();
    }

    const auto got = decode(ours, in, len);
    const auto expected = theirs.inflate(in, len);
    bool too_large = false;
    const auto handed = decode(bounded, in, len, max_list, &too_large);
    if (got.has_value() != expected.has_value()) std::abort();
    if (got.has_value() != handed.has_value()) std::abort();
    if (!got) return 0;  // all refused: the tables are no longer defined
    if (*got != *expected) std::abort();
    // The fields handed over under the bound: the longest prefix within it.
    std::size_t list = 0, within = 0;
    while (within < got->size()) {
      const Field& f = (*got)[within];
      list += f.name.size() + f.value.size() + 32;
      if (list > max_list) break;
      ++within;
    }
    if (too_large != (within < got->size())) std::abort();
    if (handed->size() != within || !std::equal(handed->begin(), handed->end(), got->begin()))
      std::abort();

    if (block == 2) encoder.set_peer_max_table_size(peer_size);
    out.clear();
    encoder.begin_block(out);
    Fields sent;
    for (const Field& f : *got) {
      if (f.name == ":status" && three_digits(f.value))
        encoder.status(out, static_cast<unsigned>(std::stoul(f.value)));
      else
        encoder.field(out, f.name, f.value);
      sent.push_back({f.name, f.value, false});
    }
    const auto round = decode(back, out.data(), out.size());
    const auto round_theirs = back_theirs.inflate(out.data(), out.size());
    if (!round || *round != sent) std::abort();
    if (!round_theirs || *round_theirs != sent) std::abort();
  }
  return 0;
}
