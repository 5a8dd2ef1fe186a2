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
  std::string fields64 = "HTTP/1.1 200 OK\r\n", fields65 = fields64;
  for (int i = 0; i < 64; ++i) fields64 += "X: y\r\n";
  for (int i = 0; i < 65; ++i) fields65 += "X: y\r\n";
  fields64 += "\r\n";
  fields65 += "\r\n";
  std::string endless = "HTTP/1.1 200 OK\r\n";
  while (endless.size() <= MAX_UPSTREAM_HEAD_BYTES)
    endless += "X-Filler: " + std::string(2000, 'f') + "\r\n";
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
      {"bare LF", "HTTP/1.1 200 OK\nA: b\n\n", Status::Error},
      {"obs-fold", "HTTP/1.1 200 OK\r\nA: b\r\n c\r\n\r\n", Status::Error},
      {"space before colon", "HTTP/1.1 200 OK\r\nA : b\r\n\r\n", Status::Error},
      {"control in value", "HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", Status::Error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHeadParser p;
    const Status s = p.parse(c.input);
    EXPECT_EQ(s, c.status);
    if (s == Status::Error && c.status == Status::Error) {
      EXPECT_EQ(p.error().kind(), c.kind);
    }
    if (s == Status::Complete) {
      EXPECT_EQ(p.head().status, c.code);
    }
  }
}

TEST(ResponseHead, SplitAtEveryByteGivesTheSameResult) {
  const std::string input = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc";
  ResponseHeadParser whole;
  ASSERT_EQ(whole.parse(input), Status::Complete);
  for (std::size_t k = 0; k < input.size(); ++k) {
    ResponseHeadParser p;
    std::string first = input.substr(0, k);
    if (p.parse(first) != Status::Incomplete) {
      ASSERT_GE(k, whole.head().length);
      continue;
    }
    std::string moved = input;
    p.relocate(first.data(), moved.data());
    ASSERT_EQ(p.parse(moved), Status::Complete) << k;
    EXPECT_EQ(p.head().length, whole.head().length);
    ASSERT_EQ(p.head().fields.size(), 2u);
    EXPECT_EQ(p.head().fields[1].value, "close");
    EXPECT_EQ(p.head().fields[1].value.data(), moved.data() + input.find("close"));
  }
}

UpstreamFraming framing_of(const std::string& head, bool head_request = false) {
  ResponseHeadParser p;
  EXPECT_EQ(p.parse(head), Status::Complete) << head;
  return upstream_framing(p.head(), head_request);
}

TEST(UpstreamFraming, Table) {
  using F = ResponseFraming;
  struct Case {
    const char* name;
    std::string head;
    bool head_request;
    F framing;
    std::uint64_t length;
    bool reusable;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", false, F::Length, 10, true},
      {"length with spaces and plus", "HTTP/1.1 200 OK\r\nContent-Length:  +7 \r\n\r\n", false,
       F::Length, 7, true},
      {"length -1 streams to close", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
       F::UntilClose, 0, false},
      {"first length decides", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       false, F::Length, 3, false},
      {"gzip then chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false,
       F::Chunked, 0, true},
      {"chunked beats length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       F::Chunked, 0, true},
      {"chunked then gzip is not delimited",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false, F::Chunked, 0, false},
      {"a coding other than chunked leaves a length unreliable",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", false, F::Length,
       10, false},
      {"keep-alive then close",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: keep-alive"
       "\r\nConnection: close\r\n\r\n",
       false, F::Length, 1, false},
      {"close then keep-alive",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close"
       "\r\nConnection: keep-alive\r\n\r\n",
       false, F::Length, 1, true},
      {"HEAD keeps no body", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", true, F::None, 0,
       true},
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, F::None, 0, true},
      {"304", "HTTP/1.1 304 Not Modified\r\n\r\n", false, F::None, 0, true},
      {"101", "HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n", false, F::None, 0, false},
      {"100 is interim", "HTTP/1.1 100 Continue\r\n\r\n", false, F::None, 0, false},
      {"no framing", "HTTP/1.0 200 OK\r\n\r\n", false, F::UntilClose, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = framing_of(c.head, c.head_request);
    EXPECT_EQ(f.framing, c.framing);
    if (c.framing == F::Length) {
      EXPECT_EQ(f.length, c.length);
    }
    EXPECT_EQ(f.reusable, c.reusable);
  }
}

std::string drain(UpstreamBodyDecoder& d, std::string_view in, std::size_t* consumed) {
  std::string body;
  *consumed = 0;
  while (!in.empty() && !d.done()) {
    auto step = d.decode(in);
    EXPECT_TRUE(step);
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
    EXPECT_EQ(drain(d, "abcdef", &used), "abc");
    EXPECT_EQ(used, 3u);
    EXPECT_TRUE(d.done());
  }
  {
    SCOPED_TRACE("length cut short by close");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n"));
    drain(d, "abc", &used);
    auto end = d.finish_at_eof();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "upstream closed mid-response");
  }
  {
    SCOPED_TRACE("chunked is tolerant");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    EXPECT_EQ(drain(d, "+5 ;x\r\nhello??0\r\nT: 1\r\n\r\nnext", &used), "hello");
    EXPECT_TRUE(d.done());
  }
  {
    SCOPED_TRACE("chunked error text");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
    auto step = d.decode("zz\r\n");
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().message(), "bad chunk size");
  }
  {
    SCOPED_TRACE("until close");
    UpstreamBodyDecoder d(framing_of("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(drain(d, "all of it", &used), "all of it");
    EXPECT_TRUE(d.finish_at_eof());
    EXPECT_TRUE(d.done());
  }
  {
    SCOPED_TRACE("no body");
    UpstreamBodyDecoder d(framing_of("HTTP/1.1 304 Not Modified\r\n\r\n"));
    EXPECT_TRUE(d.done());
    EXPECT_TRUE(d.finish_at_eof());
  }
}

}  // namespace
}  // namespace kiv::http
