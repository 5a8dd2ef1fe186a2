#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/proxy/fastcgi/client.hpp"
#include "kiv/proxy/fastcgi/params.hpp"
#include "kiv/proxy/fastcgi/record.hpp"

namespace kiv::proxy::fastcgi {
namespace {

using engine::phases::FastCgiParams;
using Pairs = FastCgiParams::Pairs;

// The parameter list of `pairs` as the engine writes it.
FastCgiParams packed(const Pairs& pairs) {
  FastCgiParams out;
  for (const auto& [name, value] : pairs) out.push(name, value);
  return out;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A record as the encoder wrote it: type, content length and content.
struct Cut {
  std::uint8_t type;
  std::string content;
};

// Splits an encoded request into its records, checking every header's fixed fields.
std::vector<Cut> cut(std::string_view encoded) {
  std::vector<Cut> records;
  while (!encoded.empty()) {
    EXPECT_GE(encoded.size(), record::HEADER_BYTES);
    if (encoded.size() < record::HEADER_BYTES) break;
    EXPECT_EQ(encoded[0], 1);                        // version
    EXPECT_EQ(encoded.substr(2, 2), bytes({0, 1}));  // request id
    EXPECT_EQ(encoded.substr(6, 2), bytes({0, 0}));  // no padding, reserved
    const std::size_t len =
        static_cast<std::uint8_t>(encoded[4]) << 8 | static_cast<std::uint8_t>(encoded[5]);
    records.push_back({static_cast<std::uint8_t>(encoded[1]), std::string(encoded.substr(8, len))});
    encoded.remove_prefix(record::HEADER_BYTES + len);
  }
  return records;
}

TEST(FastcgiEncode, AnEmptyRequestIsBeginAnEmptyParamsAndAnEmptyStdin) {
  const auto encoded = client::encode_request({}, "");
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, bytes({1, 1, 0, 1, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  //
                             1, 4, 0, 1, 0, 0, 0, 0,                          //
                             1, 5, 0, 1, 0, 0, 0, 0}));
}

TEST(FastcgiEncode, LengthsTakeOneByteBelow128AndFourFromThere) {
  struct Case {
    std::uint64_t length;
    std::string encoded;
  };
  const Case cases[] = {
      {0, bytes({0})},
      {11, bytes({11})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0, 0, 0x80})},
      {65536, bytes({0x80, 1, 0, 0})},
      {FastCgiParams::MAX_LENGTH, bytes({0xff, 0xff, 0xff, 0xff})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string out;
    FastCgiParams::push_len(out, c.length);
    EXPECT_EQ(out, c.encoded);
  }
}

TEST(FastcgiEncode, ARecordNeverCarriesMoreThanItsFormatAllows) {
  struct Case {
    std::string name;
    std::size_t value_len;  // of the one parameter; 0 with an empty name: no parameter
    std::size_t body_len;
    std::vector<std::size_t> params_records;  // content lengths, the empty one included
    std::vector<std::size_t> stdin_records;
  };
  // A pair's stream is its two lengths, then name and value.
  const Case cases[] = {
      {"SCRIPT_NAME", 0, 0, {13, 0}, {0}},
      // 1 + 4 + 1 + 65529 = 65535: exactly one full record.
      {"N", 65529, 0, {65535, 0}, {0}},
      {"N", 65530, 0, {65535, 1, 0}, {0}},
      {"", 0, 32768, {0}, {32768, 0}},
      {"", 0, 32769, {0}, {32768, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.value_len) + " " + std::to_string(c.body_len));
    Pairs pairs;
    if (!c.name.empty()) pairs.emplace_back(c.name, std::string(c.value_len, 'v'));
    const std::string body(c.body_len, 'b');
    const auto encoded = client::encode_request(packed(pairs), body);
    ASSERT_TRUE(encoded);
    const std::vector<Cut> records = cut(*encoded);
    ASSERT_GE(records.size(), 1u);
    EXPECT_EQ(records[0].type, record::BEGIN_REQUEST);
    std::vector<std::size_t> params_lens, stdin_lens;
    std::string stream, stdin_bytes;
    for (std::size_t i = 1; i < records.size(); ++i) {
      if (records[i].type == record::PARAMS) {
        EXPECT_TRUE(stdin_lens.empty()) << "parameters after the body";
        params_lens.push_back(records[i].content.size());
        stream += records[i].content;
      } else {
        EXPECT_EQ(records[i].type, record::STDIN);
        stdin_lens.push_back(records[i].content.size());
        stdin_bytes += records[i].content;
      }
    }
    EXPECT_EQ(params_lens, c.params_records);
    EXPECT_EQ(stdin_lens, c.stdin_records);
    EXPECT_EQ(stdin_bytes, body);
    if (!pairs.empty()) {
      EXPECT_EQ(stream, packed(pairs).stream());
    }
  }
}

// A stream longer than one record is cut wherever the record is full, inside a length, a name
// or a value: the application joins the records' contents back into the same pairs.
TEST(FastcgiEncode, AStreamCutAcrossRecordsGivesBackItsPairs) {
  Pairs pairs;
  for (int i = 0; i < 40; ++i) {
    pairs.emplace_back("NAME_" + std::to_string(i), std::string(1000 + i * 131, 'a' + i % 26));
    pairs.emplace_back(std::string(130 + i, 'N'), std::to_string(i));
  }
  const FastCgiParams list = packed(pairs);
  ASSERT_GT(list.stream().size(), 2 * record::MAX_CONTENT_BYTES);
  const auto encoded = client::encode_request(list, "");
  ASSERT_TRUE(encoded);
  std::string stream;
  std::vector<std::size_t> lens;
  for (const Cut& c : cut(*encoded)) {
    if (c.type != record::PARAMS) continue;
    lens.push_back(c.content.size());
    stream += c.content;
  }
  ASSERT_GE(lens.size(), 4u);
  for (std::size_t i = 0; i + 2 < lens.size(); ++i) EXPECT_EQ(lens[i], record::MAX_CONTENT_BYTES);
  EXPECT_EQ(lens.back(), 0u);
  EXPECT_EQ(stream, list.stream());
  Pairs decoded;
  FastCgiParams::Reader read(stream);
  while (const auto pair = read.next()) decoded.emplace_back(pair->name, pair->value);
  EXPECT_EQ(decoded, pairs);
}

TEST(FastcgiEncode, PairsKeepTheirOrderAndBytes) {
  const Pairs pairs = {{"A", "1"}, {"EMPTY", ""}, {std::string(200, 'n'), "x y\r\n"}};
  const FastCgiParams list = packed(pairs);
  std::string expected = bytes({1, 1}) + "A1" + bytes({5, 0}) + "EMPTY" +
                         bytes({0x80, 0, 0, 200, 5}) + std::string(200, 'n') + "x y\r\n";
  EXPECT_EQ(list.stream(), expected);
}

// Names and values are copied in pieces whose size depends on the text's length: every length
// around the edges of those pieces, each text holding distinct bytes so that a piece copied from
// or to the wrong place shows, must come out as the plain byte-for-byte stream.
TEST(FastcgiEncode, EveryLengthIsCopiedExactly) {
  const auto text = [](std::size_t n, char first) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t.push_back(static_cast<char>(first + i % 26));
    return t;
  };
  for (std::size_t n = 0; n <= 130; ++n) {
    SCOPED_TRACE(n);
    // The text of length n as a name and as a value, beside texts of other lengths, so that
    // each copy is followed by another that must not be overwritten.
    const Pairs pairs = {{text(n, 'a'), text(n, 'A')},
                         {text(n % 7, 'A'), text(n, 'a')},
                         {text(n, 'A'), text(33 - n % 34, 'a')}};
    std::string expected;
    for (const auto& [name, value] : pairs) {
      FastCgiParams::push_len(expected, name.size());
      FastCgiParams::push_len(expected, value.size());
      expected += name;
      expected += value;
    }
    EXPECT_EQ(packed(pairs).stream(), expected);
  }
}

// `append` writes its records in place after whatever the buffer holds, into room it makes
// itself: the bytes must be those of the stream cut into records, whatever the buffer held and
// however much room it had, whether it grows or not.
TEST(FastcgiEncode, AppendWritesTheRecordsOfTheStreamAfterWhatTheBufferHolds) {
  const Pairs lists[] = {
      {},
      {{"A", "1"}},
      {{"SCRIPT_FILENAME", "/srv/www/index.php"}, {"EMPTY", ""}, {"GATEWAY_INTERFACE", "CGI/1.1"}},
      {{std::string(200, 'n'), "x"}, {"V", std::string(300, 'v')}},
      {{"N", std::string(70000, 'v')}},  // more than one record
  };
  struct Start {
    std::string held;
    std::size_t reserved;
  };
  const Start starts[] = {{"", 0},
                          {"", 4096},
                          {std::string(record::BEGIN_RESPONDER), 0},
                          {std::string(40, 'h'), 45},
                          {std::string(100, 'h'), 0}};
  for (const Pairs& pairs : lists) {
    const FastCgiParams list = packed(pairs);
    for (const Start& start : starts) {
      SCOPED_TRACE(std::to_string(pairs.size()) + " pairs after " +
                   std::to_string(start.held.size()) + " bytes");
      std::string want = start.held;
      params::records(want, list.stream());
      std::string out;
      out.reserve(start.reserved);
      out += start.held;
      ASSERT_TRUE(params::append(out, list));
      EXPECT_EQ(out, want);
    }
  }
}

// A body whose length only its end told: the head carries that length as CONTENT_LENGTH,
// whatever the parameters rendered for it before the body was counted, and keeps the rest.
TEST(FastcgiEncode, TheCountedLengthTakesThePlaceOfContentLength) {
  struct Case {
    const char* what;
    Pairs given;
    Pairs sent;
  };
  const Case cases[] = {
      {"rendered empty",
       {{"A", "1"}, {"CONTENT_LENGTH", ""}, {"B", "2"}},
       {{"A", "1"}, {"CONTENT_LENGTH", "300001"}, {"B", "2"}}},
      {"left out when empty",
       {{"A", "1"}, {"B", "2"}},
       {{"A", "1"}, {"B", "2"}, {"CONTENT_LENGTH", "300001"}}},
      {"with a value of its own", {{"CONTENT_LENGTH", "7"}}, {{"CONTENT_LENGTH", "300001"}}},
      {"given twice",
       {{"CONTENT_LENGTH", ""}, {"X", "y"}, {"CONTENT_LENGTH", "9"}},
       {{"CONTENT_LENGTH", "300001"}, {"X", "y"}}},
      {"another case is another name",
       {{"content_length", "5"}, {"HTTP_CONTENT_LENGTH", "5"}},
       {{"content_length", "5"}, {"HTTP_CONTENT_LENGTH", "5"}, {"CONTENT_LENGTH", "300001"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    ASSERT_TRUE(client::encode_head(packed(c.given), 300001, out));
    std::string want(record::BEGIN_RESPONDER);
    params::records(want, packed(c.sent).stream());
    EXPECT_EQ(out, want);
  }
}

// The decoder against the bytes an application may send, fed whole and a byte at a time.
TEST(FastcgiDecode, RecordsAndTheirFailures) {
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::pair<std::uint8_t, std::string>> records;  // decoded in order
    std::optional<std::string> error;                           // after them; at the end if any
  };
  const std::string stdout_hi = bytes({1, 6, 0, 1, 0, 2, 0, 0}) + "hi";
  const Case cases[] = {
      {"two records",
       stdout_hi + bytes({1, 3, 0, 1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       {{6, "hi"}, {3, std::string(8, '\0')}},
       "upstream closed the FastCGI connection"},
      {"padding is skipped",
       bytes({1, 6, 0, 1, 0, 0, 7, 0, 9, 9, 9, 9, 9, 9, 9}) + stdout_hi,
       {{6, ""}, {6, "hi"}},
       "upstream closed the FastCGI connection"},
      {"an unlisted type is handed up",
       bytes({1, 11, 0, 1, 0, 1, 0, 0}) + "z",
       {{11, "z"}},
       "upstream closed the FastCGI connection"},
      {"end inside a header", bytes({1, 6, 0}), {}, "upstream prematurely closed connection"},
      {"end inside the content",
       bytes({1, 6, 0, 1, 0, 4, 0, 0}) + "ab",
       {},
       "upstream prematurely closed connection"},
      {"end inside the padding",
       bytes({1, 6, 0, 1, 0, 1, 3, 0}) + "a" + bytes({0}),
       {},
       "upstream prematurely closed connection"},
      {"version 2",
       stdout_hi + bytes({2, 6, 0, 1, 0, 0, 0, 0}),
       {{6, "hi"}},
       "upstream sent unsupported FastCGI protocol version: 2"},
      {"request id 0",
       bytes({1, 6, 0, 0, 0, 0, 0, 0}),
       {},
       "upstream sent unexpected FastCGI request id: 0"},
      {"request id 258",
       bytes({1, 6, 1, 2, 0, 0, 0, 0}),
       {},
       "upstream sent unexpected FastCGI request id: 258"},
  };
  for (const Case& c : cases) {
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(c.name + (bytewise ? " (byte by byte)" : ""));
      std::string held;
      std::size_t fed = 0;
      std::vector<std::pair<std::uint8_t, std::string>> got;
      std::optional<std::string> error;
      for (;;) {
        auto next = record::Decoder::next(held);
        if (!next) {
          error = std::string(next.error().message());
          break;
        }
        if (*next) {
          got.emplace_back((*next)->first.type, std::string((*next)->first.content));
          held.erase(0, (*next)->second);
          continue;
        }
        if (fed == c.input.size()) {
          error = std::string(record::Decoder::at_end(held.size()).message());
          break;
        }
        const std::size_t take = bytewise ? 1 : c.input.size() - fed;
        held.append(c.input.substr(fed, take));
        fed += take;
      }
      EXPECT_EQ(got, c.records);
      EXPECT_EQ(error, c.error);
    }
    // The streaming decoder sees the same records however the bytes are cut: a record counts
    // once its content and padding have all come.
    for (const std::size_t cut_every : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(c.name + " (streamed, cut every " + std::to_string(cut_every) + ")");
      record::StreamDecoder decoder;
      std::vector<std::pair<std::uint8_t, std::string>> got;
      std::string content;
      std::optional<std::string> error;
      std::string_view rest = c.input;
      while (!rest.empty() && !error) {
        std::string_view part = rest.substr(0, cut_every == 0 ? rest.size() : cut_every);
        rest.remove_prefix(part.size());
        while (!part.empty()) {
          auto step = decoder.next(part);
          if (!step) {
            error = std::string(step.error().message());
            break;
          }
          ASSERT_GT(step->consumed, 0u);
          part.remove_prefix(step->consumed);
          if (step->began) {
            content.clear();
            EXPECT_EQ(step->content, "");
          }
          content.append(step->content);
          if (step->ended) got.emplace_back(decoder.type(), content);
        }
      }
      if (!error) error = std::string(record::Decoder::at_end(decoder.inside() ? 1 : 0).message());
      EXPECT_EQ(got, c.records);
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST(FastcgiClient, TargetsDisplayAsTheErrorLogNamesThem) {
  EXPECT_EQ(client::Target{common::SocketAddr(*common::IpAddr::parse("127.0.0.1"), 9000)}.display(),
            "fastcgi://127.0.0.1:9000");
  EXPECT_EQ(client::Target{common::SocketAddr(*common::IpAddr::parse("::1"), 9000)}.display(),
            "fastcgi://[::1]:9000");
  EXPECT_EQ(client::Target{std::string_view("/run/php.sock")}.display(),
            "fastcgi://unix:/run/php.sock");
}

}  // namespace
}  // namespace kiv::proxy::fastcgi
