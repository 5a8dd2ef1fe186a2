/*
 * Follows an upstream response from its bytes to its decoded body. ResponseHeadParser reads the
 * head, upstream_framing derives from it how the body ends and whether the connection can be used
 * again, and UpstreamBodyDecoder applies that framing to the bytes that follow. The helpers
 * framing_or_error and framing_of run the first two steps for the later tests, and drain runs the
 * third. The order is fixed: framing needs a complete head, and a decoder is built from a framing.
 */
#include "kiv/http/response_head.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kiv::http {
namespace {

using Status = ResponseHeadParser::Status;
using Kind = ResponseHeadError::Kind;

TEST(ResponseHead, ParsesStatusReasonAndFields) {
  const std::string input =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A:  b \r\n\r\nbody";
  ResponseHeadParser p;
  ASSERT_EQ(p.parse(input), Status::Complete);
  const auto& h = p.head();
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.reason, "Not Found");
  EXPECT_EQ(h.version_minor, 1);
  ASSERT_EQ(h.fields.size(), 2u);
  EXPECT_EQ(h.find("x-a"), "b");
  // length covers the head with its closing empty line, so the body starts at exactly that offset.
  EXPECT_EQ(input.substr(h.length), "body");
}

TEST(ResponseHead, Table) {
  struct Case {
    const char* name;
    std::string input;
    Status status;
    Kind kind = Kind::Malformed;
    std::uint16_t code = 0;
  };
  // fields65 copies only the status line, because the fields are added afterwards, to each string
  // separately.
  std::string fields64 = "HTTP/1.1 200 OK\r\n", fields65 = fields64;
  for (int i = 0; i < 64; ++i) fields64 += "X: y\r\n";
  for (int i = 0; i < 65; ++i) fields65 += "X: y\r\n";
  fields64 += "\r\n";
  fields65 += "\r\n";
  std::string endless = "HTTP/1.1 200 OK\r\n";
  // Each line adds 10 + 2000 + 2 = 2012 bytes, so the head passes the byte limit with few fields.
  // With short lines the limit of 64 fields would be met first and give TooManyFields.
  while (endless.size() <= MAX_UPSTREAM_HEAD_BYTES)
    endless += "X-Filler: " + std::string(2000, 'f') + "\r\n";
  // Rows without a kind expect Malformed. The parser takes any three digits as a code, so 099
  // gives 99 and the judgement of its range is left to the caller. The reason may be empty, or
  // missing together with the space before it.
  const std::vector<Case> cases = {
      {"no reason", "HTTP/1.1 204\r\n\r\n", Status::Complete, {}, 204},
      {"empty reason", "HTTP/1.0 200 \r\n\r\n", Status::Complete, {}, 200},
      {"code 099 parses", "HTTP/1.1 099 Odd\r\n\r\n", Status::Complete, {}, 99},
      {"64 fields", fields64, Status::Complete, {}, 200},
      {"65 fields", fields65, Status::Error, Kind::TooManyFields},
      {"endless head", endless, Status::Error, Kind::TooLarge},
      {"incomplete", "HTTP/1.1 200 OK\r\nA: b\r\n", Status::Incomplete},
      {"two-digit code", "HTTP/1.1 20 OK\r\n\r\n", Status::Error},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", Status::Error},
      // A line may end in a bare LF; a CR anywhere but before a LF is refused.
      {"bare LF throughout", "HTTP/1.1 200 OK\nA: b\n\n", Status::Complete, {}, 200},
      {"bare LF and CR LF mixed", "HTTP/1.1 201 OK\r\nA: b\nC: d\r\n\n", Status::Complete, {}, 201},
      {"bare LF ending the head", "HTTP/1.1 204 OK\r\nA: b\r\n\n", Status::Complete, {}, 204},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nA: b\rc\r\n\r\n", Status::Error},
      {"bare CR ending a line", "HTTP/1.1 200 OK\rA: b\r\n\r\n", Status::Error},
      {"bare CR in the status line", "HTTP/1.1 200 O\rK\n\n", Status::Error},
      {"bare CR ending the head", "HTTP/1.1 200 OK\r\nA: b\r\n\rX", Status::Error},
      {"CR CR LF", "HTTP/1.1 200 OK\r\r\n\r\n", Status::Error},
      {"obs-fold", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", Status::Error},
      {"space before colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", Status::Error},
      {"control in value", "HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", Status::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadParser p;
    const Status s = p.parse(c.input);
    EXPECT_EQ(s, c.status);
    // Both sides are tested so that error() is read only after an actual error; an unexpected
    // status has already been reported above.
    if (s == Status::Error && c.status == Status::Error) {
      EXPECT_EQ(p.error().kind(), c.kind);
    }
    if (s == Status::Complete) {
      EXPECT_EQ(p.head().status, c.code);
    }
  }
}

TEST(ResponseHead, SplitAtEveryByteGivesTheSameResult) {
  // The two inputs hold the same head, once with CR LF and once with bare LF, since the two line
  // ends can be split at different places.
  for (const std::string input :
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
        "HTTP/1.1 200 OK\nContent-Length: 3\nConnection: close\n\nabc"}) {
    SCOPED_TRACE(input);
    ResponseHeadParser whole;
    ASSERT_EQ(whole.parse(input), Status::Complete);
    for (std::size_t k = 0; k < input.size(); ++k) {
      ResponseHeadParser p;
      std::string first = input.substr(0, k);
      if (p.parse(first) != Status::Incomplete) {
        // A result before the end of the head would mean that the parser decided on bytes it had
        // not seen.
        ASSERT_GE(k, whole.head().length);
        continue;
      }
      std::string moved = input;
      // The buffer moves between the two calls, as it does when a read buffer grows; the old one
      // is still alive at this point.
      p.relocate(first.data(), moved.data());
      ASSERT_EQ(p.parse(moved), Status::Complete) << k;
      EXPECT_EQ(p.head().length, whole.head().length);
      ASSERT_EQ(p.head().fields.size(), 2u);
      EXPECT_EQ(p.head().fields[1].value, "close");
      // Comparing addresses, not only text, shows that the view points into the new buffer. The
      // text alone would also match in the old one, which still holds the same bytes.
      EXPECT_EQ(p.head().fields[1].value.data(), moved.data() + input.find("close"));
    }
  }
}

// head_request says that the request was a HEAD, which the response head cannot show by itself but
// which decides whether a body follows.
Expected<UpstreamFraming, UpstreamFramingError> framing_or_error(const std::string& head,
                                                                 bool head_request = false) {
  ResponseHeadParser p;
  // The check is not fatal because gtest's ASSERT macros work only in functions that return void.
  EXPECT_EQ(p.parse(head), Status::Complete) << head;
  return upstream_framing(p.head(), head_request);
}

UpstreamFraming framing_of(const std::string& head, bool head_request = false) {
  auto f = framing_or_error(head, head_request);
  EXPECT_TRUE(f) << head;
  // On an error the test has already failed; a default framing is returned so that the missing
  // value is not read.
  return f ? *f : UpstreamFraming{};
}

// Reuse decides whether the rest of the stream is the next client's answer: every row that
// could be read two ways, or that the upstream meant to close, must say not reusable.
TEST(UpstreamFraming, Table) {
  using F = ResponseFraming;
  struct Case {
    const char* name;
    std::string fields;  // after "HTTP/1.1 200 OK\r\n" unless `status_line` is set
    F framing;
    // Compared only when the framing is Length; other rows write 0 as a filler.
    std::uint64_t length;
    // True only if the end of the body is certain and the upstream agreed to keep the connection
    // open.
    bool reusable;
    const char* status_line = "HTTP/1.1 200 OK";
    bool head_request = false;
  };
  // A length such as +7 is accepted from an upstream, though the request parser refuses the same
  // form from a client. Reuse is judged apart from the body: a HEAD response with both a length
  // and a coding has no body at all, yet its connection is not reused. Chunked listed twice is
  // still decoded as chunked, but not reused either.
  const std::vector<Case> cases = {
      {"length", "Content-Length: 10", F::Length, 10, true},
      {"length with spaces and plus", "Content-Length:  +7 ", F::Length, 7, true},
      {"same length twice", "Content-Length: 3\r\nContent-Length: 3", F::Length, 3, true},
      {"same length as a list", "Content-Length: 3, 3", F::Length, 3, true},
      {"chunked", "Transfer-Encoding: chunked", F::Chunked, 0, true},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked", F::Chunked, 0, true},
      {"codings over two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked",
       F::Chunked, 0, true},
      // A length beside a coding: the coding frames the body, the connection is not reused.
      {"chunked beside length", "Content-Length: 5\r\nTransfer-Encoding: chunked", F::Chunked, 0,
       false},
      {"length beside a coding other than chunked", "Transfer-Encoding: gzip\r\nContent-Length: 10",
       F::UntilClose, 0, false},
      // Chunked must be the final coding, as a whole token.
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip", F::UntilClose, 0, false},
      {"chunked over two fields then gzip", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip",
       F::UntilClose, 0, false},
      {"chunked inside a longer token", "Transfer-Encoding: xchunked", F::UntilClose, 0, false},
      {"chunked as a prefix", "Transfer-Encoding: chunkedx", F::UntilClose, 0, false},
      {"chunked twice", "Transfer-Encoding: chunked, chunked", F::Chunked, 0, false},
      {"empty coding", "Transfer-Encoding: ", F::UntilClose, 0, false},
      // Any Connection field listing close wins, whatever the order; a substring does not.
      {"keep-alive then close", "Content-Length: 1\r\nConnection: keep-alive\r\nConnection: close",
       F::Length, 1, false},
      {"close then keep-alive", "Content-Length: 1\r\nConnection: close\r\nConnection: keep-alive",
       F::Length, 1, false},
      {"close in a list", "Content-Length: 1\r\nConnection: foo, Close", F::Length, 1, false},
      {"not quite close", "Content-Length: 1\r\nConnection: closed", F::Length, 1, true},
      // HTTP/1.0 keeps the connection only when it says keep-alive, and knows no coding.
      {"1.0 without keep-alive", "Content-Length: 1", F::Length, 1, false, "HTTP/1.0 200 OK"},
      {"1.0 with keep-alive", "Content-Length: 1\r\nConnection: keep-alive", F::Length, 1, true,
       "HTTP/1.0 200 OK"},
      {"1.0 with keep-alive and close", "Content-Length: 1\r\nConnection: keep-alive, close",
       F::Length, 1, false, "HTTP/1.0 200 OK"},
      {"1.0 chunked", "Transfer-Encoding: chunked\r\nConnection: keep-alive", F::Chunked, 0, false,
       "HTTP/1.0 200 OK"},
      {"1.0 no framing", "X: y", F::UntilClose, 0, false, "HTTP/1.0 200 OK"},
      // Responses without a body.
      {"HEAD keeps no body", "Content-Length: 1000", F::None, 0, true, "HTTP/1.1 200 OK", true},
      {"HEAD with length beside coding", "Content-Length: 1\r\nTransfer-Encoding: chunked", F::None,
       0, false, "HTTP/1.1 200 OK", true},
      {"204", "Content-Length: 5", F::None, 0, true, "HTTP/1.1 204 No Content"},
      {"304", "X: y", F::None, 0, true, "HTTP/1.1 304 Not Modified"},
      {"304 of a closing 1.0 upstream", "X: y", F::None, 0, false, "HTTP/1.0 304 Not Modified"},
      {"101", "Upgrade: x", F::None, 0, false, "HTTP/1.1 101 Switching"},
      {"100 is interim", "X: y", F::None, 0, false, "HTTP/1.1 100 Continue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the status line and the fields come from the row; the line ends around them are added
    // here, so a row with several fields needs CR LF just between them.
    const auto f =
        framing_of(std::string(c.status_line) + "\r\n" + c.fields + "\r\n\r\n", c.head_request);
    EXPECT_EQ(f.framing, c.framing);
    if (c.framing == F::Length) {
      EXPECT_EQ(f.length, c.length);
    }
    EXPECT_EQ(f.reusable, c.reusable);
  }
}

// Framing that could be read two ways is named, so that a relay refuses it rather than guess;
// framing that is merely not reusable is not.
TEST(UpstreamFraming, AmbiguousFramingIsNamed) {
  struct Case {
    const char* fields;
    bool ambiguous;
    const char* status_line = "HTTP/1.1 200 OK";
  };
  // A response with Connection: close, or one with no framing field at all, is not reusable but
  // has a single reading, so it is not ambiguous. A final coding other than chunked is ambiguous
  // even without a length, and so is chunked from an HTTP/1.0 upstream.
  const std::vector<Case> cases = {
      {"Content-Length: 10", false},
      {"Transfer-Encoding: gzip, chunked", false},
      {"Content-Length: 1\r\nConnection: close", false},
      {"X: y", false},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked", true},
      {"Transfer-Encoding: gzip\r\nContent-Length: 10", true},
      {"Transfer-Encoding: chunked, gzip", true},
      {"Transfer-Encoding: chunked, chunked", true},
      {"Transfer-Encoding: gzip", true},
      {"Transfer-Encoding: chunked\r\nConnection: keep-alive", true, "HTTP/1.0 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status_line) + " / " + c.fields);
    const auto f = framing_of(std::string(c.status_line) + "\r\n" + c.fields + "\r\n\r\n", false);
    EXPECT_EQ(f.ambiguous, c.ambiguous);
  }
}

TEST(UpstreamFraming, InvalidLengthsAreErrors) {
  // Not "read until close": a proxy answers 502 rather than relay a body of unknown end.
  using K = UpstreamFramingError::Kind;
  struct Case {
    const char* name;
    std::string fields;
    K kind;
  };
  // Equal lengths were accepted above, as in "3, 3"; here "3, 4" conflicts, and "5," is invalid
  // for its empty last element. A bad length is an error even beside chunked, although the coding
  // would have framed the body without it.
  const std::vector<Case> cases = {
      {"negative", "Content-Length: -1", K::InvalidLength},
      {"letters", "Content-Length: ten", K::InvalidLength},
      {"empty", "Content-Length: ", K::InvalidLength},
      {"hex", "Content-Length: 0x10", K::InvalidLength},
      {"overflow", "Content-Length: 99999999999999999999", K::InvalidLength},
      {"empty list element", "Content-Length: 5,", K::InvalidLength},
      {"differing values", "Content-Length: 3\r\nContent-Length: 4", K::ConflictingLengths},
      {"differing list", "Content-Length: 3, 4", K::ConflictingLengths},
      {"invalid beside chunked", "Transfer-Encoding: chunked\r\nContent-Length: x",
       K::InvalidLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = framing_or_error("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n\r\n");
    // Fatal, because error() may be read only when there is no value.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), c.kind);
    EXPECT_FALSE(f.error().message().empty());
  }
}

// Decodes until the body is done or the input is used up, and returns the joined data. The count
// of consumed bytes includes chunk sizes and line ends, so it can exceed the length of the data,
// and it excludes whatever follows the body.
std::string drain(UpstreamBodyDecoder& d, std::string_view in, std::size_t* consumed) {
  std::string body;
  *consumed = 0;
  while (!in.empty() && !d.done()) {
    auto step = d.decode(in);
    EXPECT_TRUE(step);
    // A failed step has no value to read, and one that consumes nothing would repeat forever on
    // the same input.
    if (!step || step->consumed == 0) break;
    body += step->data;
    *consumed += step->consumed;
    in.remove_prefix(step->consumed);
  }
  return body;
}

TEST(UpstreamBody, DecodesEachFraming) {
  std::size_t used = 0;
  {
    SCOPED_TRACE("length stops at its end");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n"));
    // Six bytes are offered for a length of 3. The loop ends once the decoder is done, so "def"
    // stays unconsumed, as the start of a next response would.
    EXPECT_EQ(drain(d, "abcdef", &used), "abc");
    EXPECT_EQ(used, 3u);
    EXPECT_TRUE(d.done());
  }
  {
    SCOPED_TRACE("length cut short by close");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n"));
    drain(d, "abc", &used);
    // Only 3 of the 30 bytes arrived. The decoder cannot know that no more will come until it is
    // told of the end of the stream, and then it must report the body as cut short.
    auto end = d.finish_at_eof();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "upstream closed mid-response");
  }
  {
    SCOPED_TRACE("chunked is tolerant");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // The size line has a plus sign, a space and an extension, and a bare LF closes the data. The
    // zero chunk is followed by a trailer field, and "next" after the final empty line must not
    // reach the body.
    EXPECT_EQ(drain(d, "+5 ;x\r\nhello\n0\r\nT: 1\r\n\r\nnext", &used), "hello");
    EXPECT_TRUE(d.done());
  }
  {
    SCOPED_TRACE("chunked error text");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // Calls decode directly, because drain treats a failed step as a test failure.
    auto step = d.decode("zz\r\n");
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), "bad chunk size");
  }
  {
    SCOPED_TRACE("until close");
    // HTTP/1.0 with neither a length nor a coding, so the body runs until the connection closes.
    UpstreamBodyDecoder d(framing_of("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(drain(d, "all of it", &used), "all of it");
    // Here the end of the stream is the proper end of the body, so it succeeds where the cut-off
    // length above fails, and it is called before done is checked.
    EXPECT_TRUE(d.finish_at_eof());
    EXPECT_TRUE(d.done());
  }
  {
    SCOPED_TRACE("no body");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 304 Not Modified\r\n\r\n"));
    // Done from the start, without any call to decode; drain would not enter its loop.
    EXPECT_TRUE(d.done());
    EXPECT_TRUE(d.finish_at_eof());
  }
}

}  // namespace
}  // namespace kiv::http
