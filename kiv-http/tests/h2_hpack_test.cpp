#include "kiv/http/h2/hpack.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "h2_huffman.hpp"

namespace kiv::http::h2 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Fields = std::vector<std::pair<std::string, std::string>>;
using K = HpackErrorKind;

Bytes hex(std::string_view text) {
  Bytes out;
  int half = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

struct Decoded {
  Fields fields;
  std::vector<FieldToken> tokens;
  std::vector<bool> never_indexed;
  std::optional<K> error;
};

Decoded decode(HpackDecoder& d, const Bytes& block, std::size_t max_list = SIZE_MAX) {
  Decoded out;
  auto r = d.decode(block, max_list, [&](const DecodedField& f) {
    out.fields.emplace_back(std::string(f.name), std::string(f.value));
    out.tokens.push_back(f.token);
    out.never_indexed.push_back(f.never_indexed);
  });
  if (!r) out.error = r.error().kind;
  return out;
}

// The dynamic table's entries, newest first.
Fields table_of(const detail::HpackTable& t) {
  Fields out;
  std::string spill;
  for (std::uint32_t i = 0; i < t.count(); ++i) {
    const auto& e = t.at(i);
    spill.resize(e.name_len + e.value_len);
    const auto name = t.bytes(e.offset, e.name_len, spill.data());
    const auto value = t.bytes(t.value_offset(e), e.value_len, spill.data() + e.name_len);
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

// nghttp2's inflater, the reference decoder.
class Inflater {
 public:
  Inflater() { nghttp2_hd_inflate_new(&p_); }
  ~Inflater() { nghttp2_hd_inflate_del(p_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The fields of a whole block, or nothing when nghttp2 refuses it.
  std::optional<Fields> inflate(const Bytes& block) {
    Fields out;
    const std::uint8_t* in = block.data();
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      const auto n = nghttp2_hd_inflate_hd2(p_, &nv, &flags, in, left, 1);
      if (n < 0) return std::nullopt;
      in += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT)
        out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (n == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return std::nullopt;
    }
    nghttp2_hd_inflate_end_headers(p_);
    return out;
  }

 private:
  nghttp2_hd_inflater* p_ = nullptr;
};

// ---- Decoding: the worked examples of the header compression RFC ----

struct Step {
  std::string block;  // hex
  Fields fields;
  Fields table;  // newest first
  std::uint32_t table_size;
};

struct Sequence {
  const char* name;
  std::uint32_t table_max;
  std::vector<Step> steps;  // decoded by one decoder, in order
};

const Fields C3_1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"},
                     {":authority", "www.example.com"}};
const Fields C3_2 = {{":method", "GET"},
                     {":scheme", "http"},
                     {":path", "/"},
                     {":authority", "www.example.com"},
                     {"cache-control", "no-cache"}};
const Fields C3_3 = {{":method", "GET"},
                     {":scheme", "https"},
                     {":path", "/index.html"},
                     {":authority", "www.example.com"},
                     {"custom-key", "custom-value"}};
const Fields C3_T1 = {{":authority", "www.example.com"}};
const Fields C3_T2 = {{"cache-control", "no-cache"}, {":authority", "www.example.com"}};
const Fields C3_T3 = {{"custom-key", "custom-value"},
                      {"cache-control", "no-cache"},
                      {":authority", "www.example.com"}};

const Fields C5_1 = {{":status", "302"},
                     {"cache-control", "private"},
                     {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                     {"location", "https://www.example.com"}};
const Fields C5_2 = {{":status", "307"},
                     {"cache-control", "private"},
                     {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                     {"location", "https://www.example.com"}};
const Fields C5_3 = {{":status", "200"},
                     {"cache-control", "private"},
                     {"date", "Mon, 21 Oct 2013 20:13:22 GMT"},
                     {"location", "https://www.example.com"},
                     {"content-encoding", "gzip"},
                     {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"}};
const Fields C5_T1 = {{"location", "https://www.example.com"},
                      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                      {"cache-control", "private"},
                      {":status", "302"}};
const Fields C5_T2 = {{":status", "307"},
                      {"location", "https://www.example.com"},
                      {"date", "Mon, 21 Oct 2013 20:13:21 GMT"},
                      {"cache-control", "private"}};
const Fields C5_T3 = {
    {"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
    {"content-encoding", "gzip"},
    {"date", "Mon, 21 Oct 2013 20:13:22 GMT"}};

const std::vector<Sequence>& appendix_c() {
  static const std::vector<Sequence> cases = {
      {"literal with indexing",
       4096,
       {{"400a 6375 7374 6f6d 2d6b 6579 0d63 7573 746f 6d2d 6865 6164 6572",
         {{"custom-key", "custom-header"}},
         {{"custom-key", "custom-header"}},
         55}}},
      {"literal without indexing",
       4096,
       {{"040c 2f73 616d 706c 652f 7061 7468", {{":path", "/sample/path"}}, {}, 0}}},
      {"literal never indexed",
       4096,
       {{"1008 7061 7373 776f 7264 0673 6563 7265 74", {{"password", "secret"}}, {}, 0}}},
      {"indexed", 4096, {{"82", {{":method", "GET"}}, {}, 0}}},
      {"requests",
       4096,
       {{"8286 8441 0f77 7777 2e65 7861 6d70 6c65 2e63 6f6d", C3_1, C3_T1, 57},
        {"8286 84be 5808 6e6f 2d63 6163 6865", C3_2, C3_T2, 110},
        {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", C3_3,
         C3_T3, 164}}},
      {"requests, Huffman",
       4096,
       {{"8286 8441 8cf1 e3c2 e5f2 3a6b a0ab 90f4 ff", C3_1, C3_T1, 57},
        {"8286 84be 5886 a8eb 1064 9cbf", C3_2, C3_T2, 110},
        {"8287 85bf 4088 25a8 49e9 5ba9 7d7f 8925 a849 e95b b8e8 b4bf", C3_3, C3_T3, 164}}},
      {"responses with eviction",
       256,
       {{"4803 3330 3258 0770 7269 7661 7465 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032"
         "303a 3133 3a32 3120 474d 546e 1768 7474 7073 3a2f 2f77 7777 2e65 7861 6d70 6c65 2e63"
         "6f6d",
         C5_1, C5_T1, 222},
        {"4803 3330 37c1 c0bf", C5_2, C5_T2, 222},
        {"88c1 611d 4d6f 6e2c 2032 3120 4f63 7420 3230 3133 2032 303a 3133 3a32 3220 474d 54c0"
         "5a04 677a 6970 7738 666f 6f3d 4153 444a 4b48 514b 425a 584f 5157 454f 5049 5541 5851"
         "5745 4f49 553b 206d 6178 2d61 6765 3d33 3630 303b 2076 6572 7369 6f6e 3d31",
         C5_3, C5_T3, 215}}},
      {"responses with eviction, Huffman",
       256,
       {{"4882 6402 5885 aec3 771a 4b61 96d0 7abe 9410 54d4 44a8 2005 9504 0b81 66e0 82a6 2d1b"
         "ff6e 919d 29ad 1718 63c7 8f0b 97c8 e9ae 82ae 43d3",
         C5_1, C5_T1, 222},
        {"4883 640e ffc1 c0bf", C5_2, C5_T2, 222},
        {"88c1 6196 d07a be94 1054 d444 a820 0595 040b 8166 e084 a62d 1bff c05a 839b d9ab 77ad"
         "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160"
         "65c0 03ed 4ee5 b106 3d50 07",
         C5_3, C5_T3, 215}}},
  };
  return cases;
}

TEST(HpackDecode, AppendixExamples) {
  for (const Sequence& seq : appendix_c()) {
    SCOPED_TRACE(seq.name);
    HpackDecoder d(seq.table_max);
    Inflater reference;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE("block " + std::to_string(i + 1));
      const Step& step = seq.steps[i];
      const Bytes block = hex(step.block);
      const Decoded got = decode(d, block);
      ASSERT_FALSE(got.error) << HpackError{*got.error}.message();
      EXPECT_EQ(got.fields, step.fields);
      EXPECT_EQ(table_of(d.table()), step.table);
      EXPECT_EQ(d.table().size(), step.table_size);
      // The reference starts at the default size and cannot be told a smaller one without a
      // size update in the block.
      if (seq.table_max == 4096) {
        EXPECT_EQ(reference.inflate(block), step.fields);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::http::h2
