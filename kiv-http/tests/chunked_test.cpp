/*
 * Checks that the chunked-body decoder accepts, rejects and delimits input as intended in its
 * strict and tolerant modes. Inputs go through one helper that drives a decoder call by call,
 * gathers the body bytes and stops at the first error or at the end of the body. A table compares
 * the outcome for whole inputs, and another test replays inputs cut at different places and
 * demands the same outcome. The remaining tests pin the end position, the lack of copying and the
 * error texts.
 */
#include "kiv/http/chunked.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kiv/http/limits.hpp"

namespace kiv::http {
namespace {

using Mode = ChunkedDecoder::Mode;
using K = ChunkedError::Kind;

struct Decoded {
  std::string body;
  bool done = false;
  std::optional<K> error;
  std::size_t consumed = 0;  // input bytes used in total; where an error stops depends on the cut
  // The body is compared even when both sides failed, so the bytes handed out before an error must
  // not depend on how the input was cut.
  bool operator==(const Decoded& o) const {
    return body == o.body && done == o.done && error == o.error &&
           (error.has_value() || consumed == o.consumed);
  }
};

// Feeds `pieces` one after another, as a connection would, and collects the body.
Decoded decode_pieces(Mode mode, const std::vector<std::string_view>& pieces) {
  // One decoder serves all the pieces, because a size line or chunk cut between two pieces is
  // finished from the state it keeps.
  ChunkedDecoder d(mode);
  Decoded out;
  for (std::string_view piece : pieces) {
    // A piece can take several calls, as one call need not use all of it. Once the body is done,
    // the rest of this piece and any later pieces are left untouched and uncounted.
    while (!piece.empty() && !out.done) {
      auto step = d.decode(piece);
      // A failure keeps the body gathered by earlier calls; the failing call adds nothing to
      // `consumed`.
      if (!step) {
        out.error = step.error().kind();
        return out;
      }
      out.body += step->data;
      out.consumed += step->consumed;
      out.done = step->done;
      piece.remove_prefix(step->consumed);
      // Without progress the same bytes would be offered again for ever.
      if (step->consumed == 0) break;
    }
  }
  // Input that runs out early is no error here: `error` stays empty and `done` stays false.
  return out;
}

Decoded decode_whole(Mode mode, std::string_view in) { return decode_pieces(mode, {in}); }

TEST(Chunked, Table) {
  struct Case {
    const char* name;
    std::string input;
    Mode mode;
    std::optional<K> error;  // none: complete with `body`
    std::string body = {};
  };
  // The line is MAX_CHUNK_LINE_BYTES + 2 bytes before its CRLF, since "1;" comes on top of the
  // filler.
  const std::string long_ext = "1;" + std::string(MAX_CHUNK_LINE_BYTES, 'x') + "\r\na\r\n0\r\n\r\n";
  std::string long_trailer = "0\r\n";
  // Each field is valid and only 45 bytes long, so it is the sum, 400 * 45 = 18000 bytes, that
  // must trip the limit.
  for (int i = 0; i < 400; ++i) long_trailer += "X-Trailer-Field: 01234567890123456789012345\r\n";
  long_trailer += "\r\n";
  // The size rows meet at 64 bits: ffffffffffffffff is the largest value that fits, and
  // 10000000000000000 is one more. The accepted row supplies just two bytes of its huge chunk, so
  // it ends without an error but also without `done`.
  const std::vector<Case> cases = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Mode::Strict, {}, "hello world"},
      {"hex digits both cases",
       "a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n",
       Mode::Strict,
       {},
       "01234567890123456789"},
      {"extensions", "5;name=value;x=\"q\"\r\nhello\r\n0;last\r\n\r\n", Mode::Strict, {}, "hello"},
      {"space before extension", "5 ;a\r\nhello\r\n0\r\n\r\n", Mode::Strict, {}, "hello"},
      {"trailers", "1\r\nx\r\n0\r\nA: b\r\nC: d\r\n\r\n", Mode::Strict, {}, "x"},
      {"leading zeros", "0005\r\nhello\r\n0\r\n\r\n", Mode::Strict, {}, "hello"},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n", Mode::Strict, K::BadChunkSize},
      {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", Mode::Strict, K::BadChunkSize},
      {"negative", "-1\r\n", Mode::Strict, K::BadChunkSize},
      {"plus sign strict", "+5\r\nhello\r\n0\r\n\r\n", Mode::Strict, K::BadChunkSize},
      {"trailing space strict", "5 \r\nhello\r\n0\r\n\r\n", Mode::Strict, K::BadChunkSize},
      {"bare LF after size", "5\nhello\r\n0\r\n\r\n", Mode::Strict, K::BadChunkSize},
      {"overflow", "10000000000000000\r\n", Mode::Strict, K::BadChunkSize},
      {"max size accepted", "ffffffffffffffff\r\nab", Mode::Strict, std::nullopt, "ab"},
      {"no CRLF after data", "5\r\nhelloXY0\r\n\r\n", Mode::Strict, K::BadChunkEnd},
      {"control in extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", Mode::Strict, K::BadChunkSize},
      {"long extension", long_ext, Mode::Strict, K::ChunkLineTooLong},
      {"folded trailer", "0\r\nA: b\r\n c\r\n\r\n", Mode::Strict, K::BadTrailer},
      // A trailer field is a field line like those of a head.
      {"trailer without colon", "0\r\nNoColon\r\n\r\n", Mode::Strict, K::BadTrailer},
      {"trailer with space before colon", "0\r\nA : b\r\n\r\n", Mode::Strict, K::BadTrailer},
      {"trailer with empty name", "0\r\n: b\r\n\r\n", Mode::Strict, K::BadTrailer},
      {"trailer with empty value", "1\r\nx\r\n0\r\nA:\r\n\r\n", Mode::Strict, {}, "x"},
      {"bare LF in trailer", "0\r\nA: b\n\r\n", Mode::Strict, K::BadTrailer},
      {"long trailer section", long_trailer, Mode::Strict, K::TrailerTooLong},
      // Tolerant mode: what upstreams send.
      {"tolerant spaces and sign", " +5 \r\nhello\r\n0\r\n\r\n", Mode::Tolerant, {}, "hello"},
      {"tolerant capitals", "A\r\n0123456789\r\n0\r\n\r\n", Mode::Tolerant, {}, "0123456789"},
      // After chunk data: CRLF, or a bare LF from a sloppy upstream, and nothing else.
      {"tolerant bare LF after data", "5\r\nhello\n0\r\n\r\n", Mode::Tolerant, {}, "hello"},
      {"tolerant other bytes after data", "5\r\nhelloXY0\r\n\r\n", Mode::Tolerant, K::BadChunkEnd},
      {"tolerant CR then other", "5\r\nhello\rX0\r\n\r\n", Mode::Tolerant, K::BadChunkEnd},
      {"tolerant data one byte long", "5\r\nhello!\r\n0\r\n\r\n", Mode::Tolerant, K::BadChunkEnd},
      {"strict bare LF after data", "5\r\nhello\n0\r\n\r\n", Mode::Strict, K::BadChunkEnd},
      {"tolerant trailer without colon", "0\r\nNoColon\r\n\r\n", Mode::Tolerant, {}, ""},
      {"tolerant empty line", "\r\n", Mode::Tolerant, K::BadChunkSize},
      {"tolerant lone sign", "+\r\n", Mode::Tolerant, K::BadChunkSize},
      {"tolerant 0x", "0x10\r\n", Mode::Tolerant, K::BadChunkSize},
      {"tolerant -1", "-1\r\n", Mode::Tolerant, K::BadChunkSize},
      {"tolerant long line", std::string(MAX_CHUNK_LINE_BYTES + 1, ' '), Mode::Tolerant,
       K::ChunkLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded d = decode_whole(c.mode, c.input);
    EXPECT_EQ(d.error, c.error);
    // Rows that expect an error leave `body` empty, while the decoder may already have handed out
    // data before failing, so the bodies are not compared there.
    if (!c.error) {
      EXPECT_EQ(d.body, c.body);
    }
  }
}

// The body takes 3 + 5 + 3 + 2 = 13 bytes, and `consumed` must stop exactly there, or the next
// request on the connection would lose its first bytes or be read from the wrong place.
TEST(Chunked, StopsAtTheEndOfTheBody) {
  const std::string input = "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n";
  const Decoded d = decode_whole(Mode::Strict, input);
  EXPECT_TRUE(d.done);
  EXPECT_EQ(d.body, "abc");
  EXPECT_EQ(input.substr(d.consumed), "GET / HTTP/1.1\r\n");
}

TEST(Chunked, DataIsAViewIntoTheInput) {
  ChunkedDecoder d;
  const std::string input = "5\r\nhello\r\n";
  auto step = d.decode(input);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->data, "hello");
  // The size line "5\r\n" is 3 bytes, so the data must start at offset 3 of the input itself.
  // Equal text at another address would mean a copy; it also means the input must outlive the
  // step.
  EXPECT_EQ(step->data.data(), input.data() + 3);
}

TEST(Chunked, SplitAtEveryByteGivesTheSameResult) {
  // The inputs cover a finished body with a stray byte after it, a bad chunk end, tolerant syntax
  // and a bad second trailer. In the first, size 1a is 26, the length of the second chunk.
  const std::vector<std::pair<Mode, std::string>> inputs = {
      {Mode::Strict, "5;ext=1\r\nhello\r\n1a\r\n0123456789abcdefghijklmnop\r\n0\r\nT: v\r\n\r\nX"},
      {Mode::Strict, "5\r\nhelloXY"},
      {Mode::Tolerant, " +3 ;e\r\nabc\n0\r\nT: v\r\n\r\n"},
      {Mode::Strict, "0\r\nT: v\r\nNoColon\r\n\r\n"},
  };
  for (const auto& [mode, input] : inputs) {
    SCOPED_TRACE(input);
    const Decoded whole = decode_whole(mode, input);
    // Both ends are included, so the first or the second piece is empty once; the helper skips an
    // empty piece without calling the decoder.
    for (std::size_t k = 0; k <= input.size(); ++k) {
      const std::string_view in(input);
      ASSERT_EQ(decode_pieces(mode, {in.substr(0, k), in.substr(k)}), whole) << "split at " << k;
    }
    // One byte per piece puts a boundary inside each token at once, which a single cut cannot do.
    // The views point into `input`, which outlives them.
    std::vector<std::string_view> bytes;
    for (std::size_t k = 0; k < input.size(); ++k)
      bytes.push_back(std::string_view(input).substr(k, 1));
    EXPECT_EQ(decode_pieces(mode, bytes), whole);
  }
}

TEST(Chunked, ErrorTexts) {
  EXPECT_EQ(ChunkedError(K::BadChunkSize).message(), "bad chunk size");
  EXPECT_EQ(ChunkedError(K::ChunkLineTooLong).message(), "chunk header too long");
}

}  // namespace
}  // namespace kiv::http
