#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "h2/huffman.hpp"
#include "kiv/http/h2/hpack.hpp"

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
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else
      continue;
    if (half < 0) {
      half = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(half * 16 + v));
      half = -1;
    }
  }
  return out;
}

// An integer with an N-bit prefix, as the peer writes it.
void put_int(Bytes& out, std::uint8_t pattern, int prefix_bits, std::uint32_t v) {
  const std::uint32_t max = (1U << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<std::uint8_t>(pattern | v));
    return;
  }
  out.push_back(static_cast<std::uint8_t>(pattern | max));
  for (v -= max; v >= 128; v >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_string(Bytes& out, std::string_view s) {
  put_int(out, 0x00, 7, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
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

const Fields C3_1 = {
    {":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", "www.example.com"}};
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
const Fields C5_T3 = {{"set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1"},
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
        {"8287 85bf 400a 6375 7374 6f6d 2d6b 6579 0c63 7573 746f 6d2d 7661 6c75 65", C3_3, C3_T3,
         164}}},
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

// ---- Decoding: malformed blocks ----

TEST(HpackDecode, RefusesMalformedBlocks) {
  struct Case {
    const char* name;
    std::string prior;  // hex: a block decoded first, to fill the table
    std::string block;  // hex
    K error;
    std::size_t max_list = SIZE_MAX;
    std::uint32_t shrink_to = 0;  // when set: the advertised size drops to this before `block`
  };
  const std::string huge(2000, 'x');
  const std::vector<Case> cases = {
      {"integer past 32 bits", "", "ff ff ff ff ff 0f", K::IntegerOverflow},
      {"integer with a sixth continuation byte", "", "ff 80 80 80 80 80 00", K::IntegerOverflow},
      {"string length past 32 bits", "", "00 7f ff ff ff ff 7f", K::IntegerOverflow},
      {"indexed field 0", "", "80", K::IndexZero},
      {"index past the static table, empty dynamic table", "", "be", K::IndexOutOfRange},
      {"index one past the dynamic table", "40 01 61 01 62", "bf", K::IndexOutOfRange},
      {"index far past the tables", "", "ff 80 01", K::IndexOutOfRange},
      {"literal name index past the tables", "", "7f 00 01 61", K::IndexOutOfRange},
      {"size update one above the bound", "", "3f e2 1f", K::TableSizeAboveBound},
      {"size update after a field", "", "82 20", K::TableSizeUpdateMisplaced},
      {"size update between fields", "", "82 3f e1 1f 84", K::TableSizeUpdateMisplaced},
      {"Huffman padding of eight ones", "", "00 81 1f 82 f8 ff", K::HuffmanPadding},
      {"Huffman padding of eleven ones", "", "00 81 1f 82 1f ff", K::HuffmanPadding},
      {"Huffman padding with a zero bit", "", "00 81 1f 81 1e", K::HuffmanPadding},
      {"Huffman string cut inside a code", "", "00 81 1f 81 fe", K::HuffmanPadding},
      {"Huffman end-of-string code", "", "00 81 1f 84 ff ff ff ff", K::HuffmanEos},
      {"Huffman end-of-string code after a symbol", "", "00 81 1f 85 1f ff ff ff ff",
       K::HuffmanEos},
      {"integer cut after its prefix", "", "ff", K::Truncated},
      {"integer cut inside its continuation", "", "ff 80", K::Truncated},
      {"name string shorter than its length", "", "00 05 61 62", K::Truncated},
      {"value missing", "", "00 01 61", K::Truncated},
      {"value shorter than its length", "", "0f 0d 03 31 32", K::Truncated},
      {"literal name missing", "", "40", K::Truncated},
      {"size update missing after the bound shrank", "40 01 61 01 62", "82",
       K::TableSizeUpdateMissing, SIZE_MAX, 16},
      {"empty block after the bound shrank", "40 01 61 01 62", "", K::TableSizeUpdateMissing,
       SIZE_MAX, 16},
      {"size update above the shrunk bound", "", "30 82", K::TableSizeAboveBound, SIZE_MAX, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HpackDecoder d;
    if (!c.prior.empty()) {
      ASSERT_FALSE(decode(d, hex(c.prior)).error);
    }
    if (c.shrink_to != 0) d.set_max_table_size(c.shrink_to);
    const Decoded got = decode(d, hex(c.block), c.max_list);
    EXPECT_EQ(got.error, c.error);
    EXPECT_FALSE(HpackError{c.error}.message().empty());
    if (c.shrink_to == 0) {
      // nghttp2 refuses the same blocks (it knows no list bound: that is the session's).
      Inflater reference;
      if (!c.prior.empty()) {
        ASSERT_TRUE(reference.inflate(hex(c.prior)));
      }
      EXPECT_EQ(reference.inflate(hex(c.block)), std::nullopt);
    }
  }
}

TEST(HpackDecode, AcceptsEdgesOfTheRules) {
  struct Case {
    const char* name;
    std::string block;
    Fields fields;
    std::size_t max_list = SIZE_MAX;
  };
  const std::vector<Case> cases = {
      {"size update to the bound", "3f e1 1f 82", {{":method", "GET"}}},
      {"several size updates first", "20 3f e1 1f 20 82", {{":method", "GET"}}},
      {"only a size update", "3f e1 1f", {}},
      {"Huffman padding of seven ones", "00 81 1f 81 1f", {{"a", "a"}}},
      {"empty Huffman string", "00 81 1f 80", {{"a", ""}}},
      {"empty name and value", "00 00 00", {{"", ""}}},
      {"list exactly at the bound", "82 84", {{":method", "GET"}, {":path", "/"}}, 80},
      {"redundant zero continuation", "0f 80 00 01 31", {{"accept-charset", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HpackDecoder d;
    const Decoded got = decode(d, hex(c.block), c.max_list);
    ASSERT_FALSE(got.error) << HpackError{*got.error}.message();
    EXPECT_EQ(got.fields, c.fields);
    Inflater reference;
    EXPECT_EQ(reference.inflate(hex(c.block)), c.fields);
  }
}

// A small block that names one large table entry again and again: the list bound stops the
// fields handed over at the one that passes, and the rest of the block costs no copy of it.
TEST(HpackDecode, ListBoundStopsAnExpandingBlock) {
  const std::string value(4000, 'v');
  Bytes block = {0x40, 0x01, 'n'};
  put_int(block, 0x00, 7, 4000);
  block.insert(block.end(), value.begin(), value.end());
  block.insert(block.end(), 10000, 0xbe);  // 10,000 references to the entry
  HpackDecoder d;
  std::size_t fields = 0;
  auto r = d.decode(block, 64 * 1024, [&](const DecodedField& f) {
    ++fields;
    EXPECT_EQ(f.value.size(), 4000u);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->list_too_large);
  EXPECT_EQ(fields, 64u * 1024 / (1 + 4000 + 32));
}

// A list past the bound is decoded to the end of its block all the same: the fields up to the
// bound are handed over, the result says the list was too large, and the table holds what the
// peer's does, so the next block (which may name entries the oversized one added) decodes as
// the peer meant it. An index past the tables after the bound still fails the block.
TEST(HpackDecode, AListPastTheBoundKeepsTheTableInStep) {
  struct Case {
    const char* name;
    std::string block;  // hex
    std::size_t max_list;
    Fields handed;           // the fields handed over before the bound
    std::string next;        // hex: decoded after it, with no bound
    Fields next_fields;      // what the next block decodes to
    std::optional<K> error;  // of the oversized block itself
  };
  const std::vector<Case> cases = {
      {"past the bound by one byte",
       "82 84",
       79,
       {{":method", "GET"}},
       "82",
       {{":method", "GET"}},
       std::nullopt},
      {"an entry added after the bound is named by the next block",
       "82 40 01 61 01 62",
       42,
       {{":method", "GET"}},
       "be",
       {{"a", "b"}},
       std::nullopt},
      {"entries added before and after the bound",
       "40 01 61 01 62 40 01 63 01 64",
       40,
       {{"a", "b"}},
       "be bf",
       {{"c", "d"}, {"a", "b"}},
       std::nullopt},
      {"a literal without indexing after the bound leaves the table alone",
       "40 01 61 01 62 00 01 63 01 64",
       40,
       {{"a", "b"}},
       "be",
       {{"a", "b"}},
       std::nullopt},
      {"an index past the tables after the bound",
       "82 84 bf",
       60,
       {{":method", "GET"}},
       "",
       {},
       K::IndexOutOfRange},
      {"a block cut after the bound",
       "82 84 40 01",
       60,
       {{":method", "GET"}},
       "",
       {},
       K::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HpackDecoder d;
    Fields handed;
    auto r = d.decode(hex(c.block), c.max_list, [&](const DecodedField& f) {
      handed.emplace_back(std::string(f.name), std::string(f.value));
    });
    EXPECT_EQ(handed, c.handed);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->list_too_large);
    // nghttp2, which knows no list bound, ends up with the same table.
    Inflater reference;
    ASSERT_TRUE(reference.inflate(hex(c.block)));
    const Decoded next = decode(d, hex(c.next));
    ASSERT_FALSE(next.error);
    EXPECT_EQ(next.fields, c.next_fields);
    EXPECT_EQ(reference.inflate(hex(c.next)), c.next_fields);
  }
  // Within the bound, the result says nothing.
  HpackDecoder d;
  auto r = d.decode(hex("82 84"), 80, [](const DecodedField&) {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->list_too_large);
}

// ---- Decoding: names become tokens ----

TEST(HpackDecode, RecognisesNames) {
  struct Case {
    const char* name;
    std::string block;
    FieldToken token;
    bool never_indexed = false;
  };
  const std::vector<Case> cases = {
      {"indexed pseudo-header", "82", FieldToken::Method},
      {"static name, literal value", "01 01 61", FieldToken::Authority},
      {"static name past the pseudo-headers", "0f 17 01 61", FieldToken::Host},
      {"last static name", "0f 2e 01 61", FieldToken::WwwAuthenticate},
      {"literal name in the static table", "00 04 68 6f 73 74 01 61", FieldToken::Host},
      {"Huffman literal name", "00 83 9c e8 4f 01 61", FieldToken::Host},
      {"literal name not in the static table", "00 02 74 65 00", FieldToken::TE},
      {"extended CONNECT pseudo-header", "00 09 3a 70 72 6f 74 6f 63 6f 6c 01 61",
       FieldToken::Protocol},
      {"connection", "00 0a 63 6f 6e 6e 65 63 74 69 6f 6e 01 61", FieldToken::Connection},
      {"unknown name of a known length", "00 04 68 6f 73 75 01 61", FieldToken::Other},
      {"upper case is not the name", "00 04 48 6f 73 74 01 61", FieldToken::Other},
      {"unknown long name",
       "00 1e 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
       "61 61 61 61 61 61 61 61 61 61 00",
       FieldToken::Other},
      {"never indexed", "1f 11 01 61", FieldToken::Cookie, true},
      {"name from the dynamic table keeps its token", "40 02 74 65 01 61 7e 01 62", FieldToken::TE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HpackDecoder d;
    const Decoded got = decode(d, hex(c.block));
    ASSERT_FALSE(got.error) << HpackError{*got.error}.message();
    ASSERT_FALSE(got.tokens.empty());
    EXPECT_EQ(got.tokens.back(), c.token);
    EXPECT_EQ(got.never_indexed.back(), c.never_indexed);
    if (c.token != FieldToken::Other) {
      EXPECT_EQ(got.fields.back().first, field_token_name(c.token));
    }
  }
  for (std::size_t i = 1; i < FIELD_TOKEN_COUNT; ++i) {
    const auto token = static_cast<FieldToken>(i);
    EXPECT_EQ(field_token_of(field_token_name(token)), token) << field_token_name(token);
  }
}

// ---- The dynamic table ----

// Entries whose bytes wrap around the end of the ring, and a new entry whose name is the entry
// that adding it evicts: the decoder must still give the bytes the peer sent.
TEST(HpackDecode, TableWrapsAndEvictsTheNameItAdds) {
  Inflater reference;
  HpackDecoder d(4096);
  std::mt19937 rng(7);
  // Fill past the capacity many times so that entries straddle the ring's end.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    Bytes first = {0x40};
    put_string(first, "n" + std::to_string(i));
    put_string(first, std::string(50 + rng() % 150, static_cast<char>('a' + i % 26)));
    first.push_back(0xbe);  // the entry just added
    Bytes second;
    for (const Bytes* block : {&first, &second}) {
      if (block == &second) {
        const std::uint32_t n = d.table().count();
        put_int(second, 0x80, 7, static_cast<std::uint32_t>(62 + rng() % n));
        if (n > 10) {
          // A new entry named after the oldest one, large enough to evict it.
          put_int(second, 0x40, 6, 61 + n);
          put_string(second, std::string(3000, 'z'));
          second.push_back(0xbe);
        }
      }
      const auto expected = reference.inflate(*block);
      ASSERT_TRUE(expected);
      const Decoded got = decode(d, *block);
      ASSERT_FALSE(got.error) << HpackError{*got.error}.message();
      EXPECT_EQ(got.fields, *expected);
      EXPECT_LE(d.table().size(), 4096u);
    }
  }
}

// A connection pays for the entries it indexes, not for the table's limit: the rings start
// empty and grow with the entries, never past the limit, whatever is added.
TEST(HpackDecode, TheTableGrowsWithItsEntriesUpToItsLimit) {
  HpackDecoder d(4096);
  EXPECT_EQ(d.table().capacity(), 0u);
  Bytes one = {0x40};
  put_string(one, "x-small");
  put_string(one, "1");
  ASSERT_FALSE(decode(d, one).error);
  EXPECT_GT(d.table().capacity(), 0u);
  EXPECT_LE(d.table().capacity(), 256u);
  for (int i = 0; i < 100; ++i) {
    Bytes block = {0x40};
    put_string(block, "x-field-" + std::to_string(i));
    put_string(block, std::string(static_cast<std::size_t>(20 + i * 7), 'v'));
    block.push_back(0xbe);  // the entry just added, read back from the grown ring
    const Decoded got = decode(d, block);
    ASSERT_FALSE(got.error) << HpackError{*got.error}.message();
    ASSERT_EQ(got.fields.size(), 2u);
    EXPECT_EQ(got.fields[0], got.fields[1]);
    EXPECT_LE(d.table().capacity(), 4096u);
  }
  EXPECT_EQ(d.table().capacity(), 4096u);
}

TEST(HpackDecode, SizeUpdatesEvictAndTheBoundCanGrow) {
  HpackDecoder d(4096);
  ASSERT_FALSE(decode(d, hex("40 01 61 01 62 40 01 63 01 64")).error);  // two entries, 34 each
  EXPECT_EQ(d.table().count(), 2u);
  ASSERT_FALSE(decode(d, hex("3f 03 be")).error);  // size 34: keeps the newest
  EXPECT_EQ(table_of(d.table()), (Fields{{"c", "d"}}));
  ASSERT_FALSE(decode(d, hex("20")).error);  // size 0 empties it
  EXPECT_EQ(d.table().count(), 0u);
  EXPECT_EQ(decode(d, hex("40 01 61 01 62 bf")).error, K::IndexOutOfRange);

  // The advertised size grows past the first: a larger update is allowed, entries survive.
  HpackDecoder g(64);
  ASSERT_FALSE(decode(g, hex("40 01 61 01 62")).error);
  EXPECT_EQ(decode(g, hex("3f 22")).error, K::TableSizeAboveBound);  // 65
  HpackDecoder h(64);
  ASSERT_FALSE(decode(h, hex("40 01 61 01 62")).error);
  h.set_max_table_size(8192);
  const Decoded got = decode(h, hex("3f e1 3f be"));  // 8192, then the old entry
  ASSERT_FALSE(got.error) << HpackError{*got.error}.message();
  EXPECT_EQ(got.fields, (Fields{{"a", "b"}}));

  // A shrunk bound takes a smaller update; the entries that fit it stay.
  HpackDecoder s(4096);
  ASSERT_FALSE(decode(s, hex("40 01 61 01 62 40 01 63 01 64")).error);
  s.set_max_table_size(40);
  const Decoded after = decode(s, hex("3f 09 be"));  // 40
  ASSERT_FALSE(after.error) << HpackError{*after.error}.message();
  EXPECT_EQ(after.fields, (Fields{{"c", "d"}}));
}

// ---- Huffman coding ----

// Every byte value through our coder and nghttp2's inflater: a wrong code in our list shows
// as a byte nghttp2 reads differently.
TEST(HpackHuffman, EveryByteValueRoundTrips) {
  for (int run = 1; run <= 8; ++run) {
    SCOPED_TRACE("run of " + std::to_string(run));
    for (int b = 0; b < 256; ++b) {
      const std::string value(static_cast<std::size_t>(run), static_cast<char>(b));
      Bytes coded(huffman::encoded_size(value));
      huffman::encode(value, coded.data());
      std::string decoded(coded.size() * 8 / 5 + 1, '\0');
      const auto n = huffman::decode(coded, decoded.data());
      ASSERT_TRUE(n) << b;
      decoded.resize(*n);
      EXPECT_EQ(decoded, value) << b;
      // The same bytes as a Huffman value of a literal field, read by nghttp2.
      Bytes block = {0x00, 0x01, 'x'};
      put_int(block, 0x80, 7, static_cast<std::uint32_t>(coded.size()));
      block.insert(block.end(), coded.begin(), coded.end());
      Inflater reference;
      EXPECT_EQ(reference.inflate(block), (Fields{{"x", value}})) << b;
    }
  }
}

// ---- Encoding ----

Fields decode_all(HpackDecoder& d, const Bytes& block) {
  const Decoded got = decode(d, block);
  EXPECT_FALSE(got.error) << HpackError{*got.error}.message();
  return got.fields;
}

TEST(HpackEncode, StatusCodes) {
  struct Case {
    unsigned code;
    std::string bytes;  // hex
  };
  const std::vector<Case> cases = {
      {200, "88"},
      {204, "89"},
      {206, "8a"},
      {304, "8b"},
      {400, "8c"},
      {404, "8d"},
      {500, "8e"},
      {302, "08 82 64 02"},     // Huffman, shorter
      {418, "08 03 34 31 38"},  // Huffman would take three bytes too
      {101, "08 82 08 03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    HpackEncoder e;
    Bytes out;
    e.begin_block(out);
    e.status(out, c.code);
    EXPECT_EQ(out, hex(c.bytes));
    HpackDecoder d;
    EXPECT_EQ(decode_all(d, out), (Fields{{":status", std::to_string(c.code)}}));
  }
}

// A response's fields twice on one connection: the values that repeat are sent once as
// literals with indexing and then as one byte each; the values that change from file to file
// (length, entity tag) and unknown fields stay literals that never enter the table.
TEST(HpackEncode, IndexesRepeatingValuesOnly) {
  HpackEncoder e;
  HpackDecoder d;
  Inflater reference;
  const Fields response = {{"server", "kivd"},
                           {"content-type", "text/html; charset=utf-8"},
                           {"accept-ranges", "bytes"},
                           {"cache-control", "max-age=3600"},
                           {"date", "Mon, 14 Dec 2026 03:00:00 GMT"},
                           {"content-length", "5120"},
                           {"etag", "\"6575f1a2-1400\""},
                           {"last-modified", "Sun, 13 Dec 2026 10:00:00 GMT"},
                           {"x-custom", "one"}};
  std::vector<Bytes> blocks;
  for (int i = 0; i < 3; ++i) {
    Bytes out;
    e.begin_block(out);
    e.status(out, 200);
    for (const auto& [name, value] : response) e.field(out, name, value);
    Fields expected = {{":status", "200"}};
    expected.insert(expected.end(), response.begin(), response.end());
    EXPECT_EQ(decode_all(d, out), expected);
    EXPECT_EQ(reference.inflate(out), expected);
    blocks.push_back(std::move(out));
  }
  EXPECT_EQ(e.table().count(), 6u);
  EXPECT_EQ(table_of(e.table()), table_of(d.table()));
  // The second block: the status and the first five fields, indexed, are one byte each
  // (last-modified went in last: 62; server first: 67).
  EXPECT_EQ(blocks[1], blocks[2]);
  EXPECT_EQ(std::vector<std::uint8_t>(blocks[1].begin(), blocks[1].begin() + 6),
            hex("88 c3 c2 c1 c0 bf"));
  // content-length: literal without indexing, the static name's index (28), "5120" coded.
  const Bytes content_length = hex("0f 0d 83 6c 22 07");
  EXPECT_NE(
      std::search(blocks[1].begin(), blocks[1].end(), content_length.begin(), content_length.end()),
      blocks[1].end());
}

// The date is indexed once per value: while it does not change it is one byte, a new value
// (a date of another length included) goes into the table, and an older one still there is
// found again.
TEST(HpackEncode, ADateIsIndexedOncePerValue) {
  HpackEncoder e;
  HpackDecoder d;
  Inflater reference;
  const std::vector<std::string> dates = {
      "Mon, 14 Dec 2026 03:00:00 GMT", "Mon, 14 Dec 2026 03:00:00 GMT",
      "Mon, 14 Dec 2026 03:00:01 GMT", "x",
      std::string(100, 'd'),           "Mon, 14 Dec 2026 03:00:00 GMT"};
  std::vector<Bytes> blocks;
  for (const std::string& date : dates) {
    SCOPED_TRACE(date);
    Bytes out;
    e.begin_block(out);
    e.field(out, FieldToken::Date, date);
    const Fields expected = {{"date", date}};
    EXPECT_EQ(decode_all(d, out), expected);
    EXPECT_EQ(reference.inflate(out), expected);
    EXPECT_EQ(table_of(e.table()), table_of(d.table()));
    blocks.push_back(std::move(out));
  }
  EXPECT_EQ(blocks[1], hex("be"));
  EXPECT_EQ(blocks[5], hex("c1"));  // the oldest of four entries
  EXPECT_EQ(e.table().count(), 4u);
}

// The fields whose values change from file to file are coded once per value by the thread,
// for all its connections: a block must be the same bytes whether this thread coded the value
// before, for this connection or another, or never (a fresh thread). Values of the same length
// that differ, values too long to keep and empty ones are among them.
TEST(HpackEncode, PerResponseValuesAreTheSameBytesWhateverTheThreadCodedBefore) {
  const std::vector<std::pair<FieldToken, std::vector<std::string>>> cases = {
      {FieldToken::ETag,
       {"\"6575f1a2-1400\"", "\"6575f1a2-1401\"", "W/\"x\"", "\"" + std::string(37, '7') + "\"",
        "\"6575f1a2-1400\""}},
      {FieldToken::ContentLength, {"100", "101", "0", "18446744073709551615", "100"}},
  };
  const auto code_alone = [](FieldToken token, const std::string& value) {
    Bytes out;
    std::thread([&] {
      HpackEncoder fresh;
      fresh.begin_block(out);
      fresh.field(out, token, value);
    }).join();
    return out;
  };
  for (const auto& [token, values] : cases) {
    HpackEncoder one;
    HpackEncoder other;
    HpackDecoder d;
    Inflater reference;
    for (const std::string& value : values) {
      SCOPED_TRACE(value);
      const Bytes alone = code_alone(token, value);
      for (HpackEncoder* e : {&one, &other, &one}) {
        OutputBytes out;
        e->begin_block(out);
        e->field(out, token, value);
        const Bytes block(out.begin(), out.end());
        EXPECT_EQ(block, alone);
        const Fields expected = {{std::string(field_token_name(token)), value}};
        EXPECT_EQ(decode_all(d, block), expected);
        EXPECT_EQ(reference.inflate(block), expected);
      }
    }
    EXPECT_EQ(one.table().count(), 0u);
  }
}

TEST(HpackEncode, LiteralsUseHuffmanOnlyWhenShorter) {
  struct Case {
    std::string value;
    bool huffman;
  };
  const std::vector<Case> cases = {
      {"a", false},         // five bits still take a byte
      {"aaaa", true},       // 20 bits: three bytes
      {"\x01\x02", false},  // long codes
      {"", false},         {std::string(300, 'e'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 8));
    HpackEncoder e;
    Bytes out;
    e.field(out, "x-a", c.value);
    // 00, the name (three bytes, not shorter coded), then the value's first byte.
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ((out[5] & 0x80) != 0, c.huffman);
    HpackDecoder d;
    EXPECT_EQ(decode_all(d, out), (Fields{{"x-a", c.value}}));
  }
}

// The peer's table size: announced at the start of the next block (the smallest first when it
// went down and up), entries evicted as the peer's decoder evicts them, nothing indexed at 0.
TEST(HpackEncode, FollowsThePeerTableSize) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sizes;  // told before the second block
    std::string prefix;                // hex: what the second block starts with
    std::uint32_t entries_after;       // in the table after the second block
  };
  const std::vector<Case> cases = {
      {"zero: nothing indexed", {0}, "20", 0},
      {"smaller: the older entries go", {100}, "3f 45", 1},
      {"down and up: both announced", {0, 4096}, "20 3f e1 1f", 3},
      {"down twice and up: the smallest first", {200, 50, 1000}, "3f 13 3f c9 07", 3},
      {"unchanged: no update", {4096}, "88", 3},
      {"past the encoder's own limit: capped, unchanged", {65536}, "88", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HpackEncoder e;
    HpackDecoder d;
    Inflater reference;
    const auto send = [&](const Fields& fields) {
      Bytes out;
      e.begin_block(out);
      e.status(out, 200);
      for (const auto& [name, value] : fields) e.field(out, name, value);
      Fields expected = {{":status", "200"}};
      expected.insert(expected.end(), fields.begin(), fields.end());
      EXPECT_EQ(decode_all(d, out), expected);
      EXPECT_EQ(reference.inflate(out), expected);
      EXPECT_EQ(table_of(e.table()), table_of(d.table()));
      return out;
    };
    send({{"server", "kivd"}, {"content-type", "text/plain"}});
    for (const std::uint32_t size : c.sizes) e.set_peer_max_table_size(size);
    const Bytes second =
        send({{"server", "kivd"}, {"content-type", "text/plain"}, {"vary", "accept-encoding"}});
    const Bytes prefix = hex(c.prefix);
    ASSERT_GE(second.size(), prefix.size());
    EXPECT_EQ(Bytes(second.begin(), second.begin() + static_cast<long>(prefix.size())), prefix);
    EXPECT_EQ(e.table().count(), c.entries_after);
    send({{"server", "kivd"}, {"content-type", "text/plain"}, {"vary", "accept-encoding"}});
  }
}

// Many blocks of varied fields, with the table size changing on the way: every block must come
// back the same from our decoder and nghttp2's.
TEST(HpackEncode, RoundTripsThroughBothDecoders) {
  std::mt19937 rng(11);
  const std::vector<std::string> names = {":status",
                                          "server",
                                          "content-type",
                                          "vary",
                                          "content-length",
                                          "date",
                                          "etag",
                                          "set-cookie",
                                          "location",
                                          "x-request-id",
                                          "cache-control",
                                          "strict-transport-security",
                                          "te",
                                          "link"};
  HpackEncoder e(4096);
  HpackDecoder d;
  Inflater reference;
  for (int block = 0; block < 300; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    if (block % 37 == 36) e.set_peer_max_table_size(static_cast<std::uint32_t>(rng() % 5000));
    Bytes out;
    e.begin_block(out);
    Fields sent;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string& name = names[rng() % names.size()];
      std::string value;
      const int len = static_cast<int>(rng() % 3 == 0 ? rng() % 300 : rng() % 20);
      for (int k = 0; k < len; ++k)
        value.push_back(static_cast<char>(rng() % 8 == 0 ? rng() % 256 : 'a' + rng() % 5));
      if (rng() % 4 == 0) value = "v" + std::to_string(rng() % 6);  // values that repeat
      e.field(out, name, value);
      sent.emplace_back(name, value);
    }
    EXPECT_EQ(decode_all(d, out), sent);
    EXPECT_EQ(reference.inflate(out), sent);
    EXPECT_EQ(table_of(e.table()), table_of(d.table()));
  }
}

}  // namespace
}  // namespace kiv::http::h2
