/*
 * Feeds request heads to RequestHeadParser and checks the status, the parsed head or the kind of
 * refusal. Tables give expected results for whole inputs, while other tests cut the same kind of
 * input into pieces and require the result of a single parse. Outcome makes that comparison
 * possible: outcome_of copies what the parser decided out of its views, and parse_whole supplies
 * the reference. A caller passes parse the whole buffer from its start each time, calls relocate
 * when the bytes have moved, and calls reset before the next head.
 */
#include "kiv/http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::http {
namespace {

using Status = RequestHeadParser::Status;
using Kind = RequestHeadError::Kind;

// Everything a parse decides, in a comparable form.
struct Outcome {
  Status status;
  Kind kind = Kind::BadRequest;
  // Owned strings, not views, so an Outcome stays readable after the input buffer is overwritten
  // or freed.
  std::string method, target;
  Version version = Version::Http11;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t length = 0;
  BodyFraming framing = BodyFraming::None;
  std::uint64_t content_length = 0;
  bool keep_alive = false, expect_continue = false, upgrade = false;

  // Being defaulted, this compares every member, so a member added to Outcome is compared too, but
  // says nothing unless outcome_of also fills it.
  bool operator==(const Outcome&) const = default;
};

// Fills only what the status makes meaningful. An error carries its kind and an incomplete parse
// nothing but the status; the other members keep their defaults, so two refusals of the same kind
// compare equal even if their messages differ.
Outcome outcome_of(const RequestHeadParser& p, Status s) {
  Outcome o{};
  o.status = s;
  if (s == Status::Error) {
    o.kind = p.error().kind();
    return o;
  }
  if (s != Status::Complete) return o;
  const auto& h = p.head();
  o.method = h.method;
  o.target = h.target;
  o.version = h.version;
  for (const auto& f : h.fields) o.fields.emplace_back(f.name, f.value);
  o.length = h.length;
  o.framing = h.framing;
  o.content_length = h.content_length;
  o.keep_alive = h.keep_alive;
  o.expect_continue = h.expect_continue;
  o.upgrade = h.upgrade;
  return o;
}

// Parses with a new parser in a single call, which gives the reference result for the split tests.
Outcome parse_whole(std::string_view input) {
  RequestHeadParser p;
  return outcome_of(p, p.parse(input));
}

TEST(RequestHead, ParsesViewsAndFacts) {
  // The input starts with an empty line, which the parser skips, and ends with body bytes that
  // must stay outside the head. Option and field names are in mixed case to show that matching
  // ignores case.
  const std::string input =
      "\r\nPOST /upload?x=1 HTTP/1.1\r\nHost: example.test\r\nContent-Length: 12\r\n"
      "Expect: 100-Continue\r\nX-Empty:\r\nX-Spaced: \t a b \t\r\n\r\nbody bytes..";
  RequestHeadParser p;
  ASSERT_EQ(p.parse(input), Status::Complete);
  const auto& h = p.head();
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/upload?x=1");
  EXPECT_EQ(h.version, Version::Http11);
  ASSERT_EQ(h.fields.size(), 5u);
  // The raw value has a space, a tab and a space before it and a space and a tab after it; only
  // the inner space survives.
  EXPECT_EQ(h.fields[4].value, "a b");
  EXPECT_EQ(h.fields[3].value, "");
  EXPECT_EQ(h.find("HOST"), "example.test");
  EXPECT_EQ(h.framing, BodyFraming::Length);
  EXPECT_EQ(h.content_length, 12u);
  EXPECT_TRUE(h.expect_continue);
  EXPECT_TRUE(h.keep_alive);
  // length counts from the start of the input, the skipped empty line included, so it can be used
  // directly as the offset of the body.
  EXPECT_EQ(input.substr(h.length), "body bytes..");
  // Views point into the input: no copy of the head.
  EXPECT_EQ(h.target.data(), input.data() + input.find("/upload"));
}

TEST(RequestHead, Table) {
  struct Case {
    const char* name;
    std::string input;
    Status status;
    // Compared only in rows that expect an error, so the {} written in Complete rows has no
    // effect.
    Kind kind = Kind::BadRequest;
    // A {} in a row does not select this default but the enumerator with value zero. Rows that
    // write {} here and expect no body therefore rely on BodyFraming::None being zero.
    BodyFraming framing = BodyFraming::None;
    bool keep_alive = true;
    bool upgrade = false;
    Version version = Version::Http11;
  };
  // With its slash the target is MAX_TARGET_BYTES + 1 bytes long, one over the limit.
  const std::string big_target = "GET /" + std::string(MAX_TARGET_BYTES, 'a') + " HTTP/1.1\r\n\r\n";
  std::string many_fields = "GET / HTTP/1.1\r\n";
  // The loop runs up to and including the limit, giving one field too many; the loop below stops
  // at exactly the limit, which must still be accepted.
  for (std::size_t i = 0; i <= MAX_REQUEST_FIELDS; ++i) many_fields += "X-F: v\r\n";
  many_fields += "\r\n";
  std::string hundred_fields = "GET / HTTP/1.1\r\n";
  for (std::size_t i = 0; i < MAX_REQUEST_FIELDS; ++i) hundred_fields += "X-F: v\r\n";
  hundred_fields += "\r\n";

  // Error rows without a kind expect BadRequest. The row with a NUL passes its length, 16 + 6 + 4
  // = 26 bytes, because a plain literal would end at the NUL. The overflow row has twenty nines,
  // more than the 18446744073709551615 that 64 bits can hold. Version 1.10 is malformed, hence
  // BadRequest, while 2.0 is well formed but not served. The HTTP/2 preface also says 2.0, yet has
  // a kind of its own.
  const std::vector<Case> cases = {
      {"simple", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Status::Complete},
      {"http10 closes by default",
       "GET / HTTP/1.0\r\n\r\n",
       Status::Complete,
       {},
       {},
       false,
       false,
       Version::Http10},
      // A later HTTP/1 minor version is answered as HTTP/1.1; another major version is not.
      {"HTTP/1.2 served as 1.1", "GET / HTTP/1.2\r\n\r\n", Status::Complete},
      {"HTTP/1.9 served as 1.1",
       "GET / HTTP/1.9\r\nConnection: close\r\n\r\n",
       Status::Complete,
       {},
       {},
       false},
      {"HTTP/2.0 request line", "GET / HTTP/2.0\r\n\r\n", Status::Error, Kind::VersionNotSupported},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", Status::Error, Kind::VersionNotSupported},
      {"HTTP/3.1", "GET / HTTP/3.1\r\n\r\n", Status::Error, Kind::VersionNotSupported},
      {"two-digit minor", "GET / HTTP/1.10\r\n\r\n", Status::Error},
      {"letter minor", "GET / HTTP/1.x\r\n\r\n", Status::Error},
      // An upgrade needs both the Upgrade field and "upgrade" among the Connection options.
      {"upgrade",
       "GET / HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: ws\r\n\r\n",
       Status::Complete,
       {},
       {},
       true,
       true},
      {"Upgrade field alone", "GET / HTTP/1.1\r\nUpgrade: ws\r\n\r\n", Status::Complete},
      {"upgrade option alone", "GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", Status::Complete},
      {"upgrade in 1.0",
       "GET / HTTP/1.0\r\nConnection: upgrade\r\nUpgrade: ws\r\n\r\n",
       Status::Complete,
       {},
       {},
       false,
       false,
       Version::Http10},
      {"http10 keep-alive",
       "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       Status::Complete,
       {},
       {},
       true,
       false,
       Version::Http10},
      {"connection close",
       "GET / HTTP/1.1\r\nConnection: foo, close\r\n\r\n",
       Status::Complete,
       {},
       {},
       false},
      {"chunked",
       "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n",
       Status::Complete,
       {},
       BodyFraming::Chunked},
      {"same length twice",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       Status::Complete,
       {},
       BodyFraming::Length},
      {"length zero has no body", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Status::Complete},
      {"hundred fields", hundred_fields, Status::Complete},
      {"incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", Status::Incomplete},
      {"incomplete after CR", "GET / HTTP/1.1\r", Status::Incomplete},
      // Refusals.
      {"bare LF ends line", "GET / HTTP/1.1\nHost: a\n\n", Status::Error},
      {"bare LF in fields", "GET / HTTP/1.1\r\nHost: a\n\r\n", Status::Error},
      {"bare CR", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", Status::Error},
      {"obs-fold", "GET / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", Status::Error},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", Status::Error},
      {"space after start line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", Status::Error},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", Status::Error},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", Status::Error},
      {"bad name char", "GET / HTTP/1.1\r\nHo(st: a\r\n\r\n", Status::Error},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), Status::Error},
      {"DEL in value", "GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", Status::Error},
      {"two spaces", "GET  / HTTP/1.1\r\n\r\n", Status::Error},
      {"no version", "GET /\r\n\r\n", Status::Error},
      {"lowercase version", "GET / http/1.1\r\n\r\n", Status::Error},
      {"bad method char", "G@T / HTTP/1.1\r\n\r\n", Status::Error},
      {"control in target", "GET /a\x01 HTTP/1.1\r\n\r\n", Status::Error},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       Status::Error},
      {"length list", "POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", Status::Error},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", Status::Error},
      {"length overflow", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       Status::Error},
      {"length with chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Error},
      {"chunked with length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", Status::Error},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Status::Error},
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       Status::Error},
      {"chunked not last", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       Status::Error},
      {"empty coding", "POST / HTTP/1.1\r\nTransfer-Encoding: \r\n\r\n", Status::Error},
      {"chunked in 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", Status::Error},
      {"too many fields", many_fields, Status::Error, Kind::HeadTooLarge},
      {"target too long", big_target, Status::Error, Kind::TargetTooLong},
      {"http2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::Error, Kind::Http2Preface},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = parse_whole(c.input);
    EXPECT_EQ(o.status, c.status);
    if (c.status == Status::Error) {
      EXPECT_EQ(o.kind, c.kind);
    }
    // Framing and the flags mean something only for a complete head; outcome_of leaves them at
    // their defaults otherwise.
    if (c.status == Status::Complete) {
      EXPECT_EQ(o.framing, c.framing);
      EXPECT_EQ(o.keep_alive, c.keep_alive);
      EXPECT_EQ(o.upgrade, c.upgrade);
      EXPECT_EQ(o.version, c.version);
    }
  }
}

// A request line that ends with a space and eight bytes has its target checked while its end
// is found; any other line is split at its first spaces. Both must read a line the same way,
// also when the usual ending is not what ends the target.
TEST(RequestHead, RequestLinesWithAndWithoutTheUsualEnding) {
  struct Case {
    std::string line;
    Status status;
    std::string target;  // when Complete
    Kind kind = Kind::BadRequest;
  };
  // Several lines end in a valid version but have a fault before it, so finding the usual ending
  // must not be enough to accept them. In the last row the target is both too long and holds a
  // control byte; the length is what gets reported.
  const Case cases[] = {
      {"GET /a?b=c HTTP/1.1", Status::Complete, "/a?b=c"},
      {"GET http://h:1/x HTTP/1.0", Status::Complete, "http://h:1/x"},
      {"GET * HTTP/1.1", Status::Complete, "*"},
      {"GET /" + std::string(20, 'x') + " HTTP/1.1", Status::Complete, "/" + std::string(20, 'x')},
      {"GET /a b HTTP/1.1", Status::Error, ""},  // the target ends at its first space
      {"GET /a HTTP/1.1 HTTP/1.1", Status::Error, ""},
      {"GET  HTTP/1.1", Status::Error, ""},  // an empty target
      {"GET /a\x7f HTTP/1.1", Status::Error, ""},
      {"GET /a\tb HTTP/1.1", Status::Error, ""},
      {"GET /a HTTP/1.1 ", Status::Error, ""},
      {"GET /a  HTTP/1.1", Status::Error, ""},
      {"GET /aHTTP/1.1", Status::Error, ""},
      {"GET HTTP/1.1", Status::Error, ""},
      {"GET /a HTTP/9.1", Status::Error, "", Kind::VersionNotSupported},
      {"GET /a HTTP/1.12", Status::Error, ""},
      {"GE\x01T /a HTTP/1.1", Status::Error, ""},
      {"PRI * HTTP/2.0", Status::Error, "", Kind::Http2Preface},
      {"GET /" + std::string(MAX_TARGET_BYTES, 'a') + " HTTP/1.1", Status::Error, "",
       Kind::TargetTooLong},
      {"GET /" + std::string(MAX_TARGET_BYTES, 'a') + "\x01 HTTP/1.1", Status::Error, "",
       Kind::TargetTooLong},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so that a failure on one of the longest targets does not fill the log.
    SCOPED_TRACE(c.line.substr(0, 40));
    const std::string input = c.line + "\r\nHost: h\r\n\r\n";
    RequestHeadParser p;
    const Status s = p.parse(input);
    // A fatal check, so a wrong status ends the test here and later lines are not tried.
    ASSERT_EQ(s, c.status);
    if (s == Status::Complete) {
      EXPECT_EQ(p.head().method, "GET");
      EXPECT_EQ(p.head().target, c.target);
    } else {
      EXPECT_EQ(p.error().kind(), c.kind);
    }
  }
}

// A field line is taken by a word-at-a-time scan when it is plain and by the general line
// search otherwise; both must agree. Each value byte that matters is tried at every place of
// values from shorter than a word to longer than two, fed whole and byte by byte.
TEST(RequestHead, FieldValuesAtEveryPlaceOfAWord) {
  struct Byte {
    char c;
    bool kept;  // the head is taken, with the byte in the value
  };
  // Mostly the edges of the allowed ranges: 0x1f is the last control before the space, '~' the
  // last byte before DEL, and 0x80 the first above it. A colon is ordinary in a value, since only
  // the first one on the line ends the name.
  const Byte bytes[] = {{'\0', false},   {'\t', true},   {'\n', false}, {'\r', false},
                        {'\x1f', false}, {' ', true},    {'~', true},   {'\x7f', false},
                        {'\x80', true},  {'\xff', true}, {':', true}};
  // The sizes 1 to 18 have 171 places in all, and eleven bytes at each make 1881 inputs. Eighteen
  // is more than two words of eight bytes, so a byte also falls just before, on and after each
  // word boundary.
  for (std::size_t size = 1; size <= 18; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const Byte& b : bytes) {
        std::string value(size, 'v');
        value[at] = b.c;
        // The Host field behind the value shows that the scan stopped at the right line end and
        // the next line is read from its start.
        const std::string input = "GET / HTTP/1.1\r\nX-Value: " + value + "\r\nHost: h\r\n\r\n";
        // The byte is printed as a signed number where char is signed, so 0xff shows as -1.
        SCOPED_TRACE(testing::Message()
                     << "size " << size << ", byte " << int(b.c) << " at " << at);
        const Outcome whole = parse_whole(input);
        if (b.kept) {
          ASSERT_EQ(whole.status, Status::Complete);
          ASSERT_EQ(whole.fields.size(), 2u);
          // Spaces and tabs at either end are not part of the value.
          const std::size_t first = value.find_first_not_of(" \t");
          const std::size_t last = value.find_last_not_of(" \t");
          EXPECT_EQ(whole.fields[0].second,
                    first == std::string::npos ? "" : value.substr(first, last - first + 1));
          EXPECT_EQ(whole.fields[1].second, "h");
        } else {
          ASSERT_EQ(whole.status, Status::Error);
          EXPECT_EQ(whole.kind, Kind::BadRequest);
        }
        // The prefixes all start at the same address, so no relocate is needed between calls. The
        // loop ends at the first result other than Incomplete, which for a refused byte can come
        // well before the end of the input.
        RequestHeadParser p;
        Status s = Status::Incomplete;
        for (std::size_t k = 1; k <= input.size() && s == Status::Incomplete; ++k)
          s = p.parse(std::string_view(input).substr(0, k));
        EXPECT_EQ(outcome_of(p, s), whole);
      }
    }
  }
}

// Ties each kind of refusal to the status code sent for it. The HTTP/2 preface has 0, which is no
// HTTP status, so a caller that answers with status() must handle that kind separately.
TEST(RequestHead, StatusesOfRefusals) {
  EXPECT_EQ(RequestHeadError(Kind::BadRequest, "").status(), 400);
  EXPECT_EQ(RequestHeadError(Kind::TargetTooLong, "").status(), 414);
  EXPECT_EQ(RequestHeadError(Kind::HeadTooLarge, "").status(), 431);
  EXPECT_EQ(RequestHeadError(Kind::VersionNotSupported, "").status(), 505);
  EXPECT_EQ(RequestHeadError(Kind::Http2Preface, "").status(), 0);
}

// The inputs here have no end of head. A parser that checked limits only at the end of a line or
// head would return Incomplete and let the buffer go on growing.
TEST(RequestHead, LimitsApplyBeforeTheHeadEnds) {
  {
    SCOPED_TRACE("a long target is refused before its line ends");
    RequestHeadParser p;
    const std::string partial = "GET /" + std::string(MAX_TARGET_BYTES + 10, 'a');
    EXPECT_EQ(p.parse(partial), Status::Error);
    EXPECT_EQ(p.error().kind(), Kind::TargetTooLong);
  }
  {
    SCOPED_TRACE("a head that fills the read buffer");
    // The constructor argument bounds the head for this parser, so the test does not depend on the
    // default.
    RequestHeadParser p(1024);
    std::string partial = "GET / HTTP/1.1\r\n";
    while (partial.size() < 1024) partial += "X-Long: 0123456789012345678901234567890\r\n";
    EXPECT_EQ(p.parse(partial), Status::Error);
    EXPECT_EQ(p.error().kind(), Kind::HeadTooLarge);
  }
  {
    SCOPED_TRACE("a bare LF is refused before any CR arrives");
    RequestHeadParser p;
    // A search that looked only for CR would find no line end here and ask for more input instead
    // of refusing.
    EXPECT_EQ(p.parse("GET / HTTP/1.1\nHost"), Status::Error);
  }
}

// Every input, fed in two pieces at every boundary and byte by byte, with the buffer moved
// between calls, gives the result of parsing it whole.
TEST(RequestHead, SplitAtEveryByteGivesTheSameResult) {
  const std::vector<std::string> inputs = {
      "\r\n\r\nGET /a/b?c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n"
      "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n\r\n5\r\nhello",
      "POST / HTTP/1.0\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nX: a\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      // Names and values that leave the plain form part way: a token byte other than a
      // letter, digit or dash, a tab, obs-text, a CR alone and a LF alone after a word.
      "GET / HTTP/1.1\r\nX_Under.score~: a\tb \t\r\nY: 0123456789\xc3\xa9\r\n\r\n",
      "GET / HTTP/1.1\r\nX: 0123456789\rb\r\n\r\n",
      "GET / HTTP/1.1\r\nX: 0123456789\nb\r\n\r\n",
      "GET / HTTP/1.1\r\nX: 01234567\r\n\r\n",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const Outcome whole = parse_whole(input);
    // Both ends are included: at 0 the first call gets an empty buffer, at input.size() it gets
    // everything.
    for (std::size_t k = 0; k <= input.size(); ++k) {
      RequestHeadParser p;
      std::string first = input.substr(0, k);
      Status s = p.parse(first);
      if (s == Status::Incomplete) {
        std::string moved = input;  // a fresh buffer holding the same bytes and more
        // Must come before the next parse, and takes the old and the new start of the buffer so
        // that positions kept from the first call can be carried over.
        p.relocate(first.data(), moved.data());
        // The size is unchanged, so the string keeps its storage and only the bytes change. A view
        // still pointing there would read '#' and fail the comparison below, rather than match by
        // luck.
        first.assign(first.size(), '#');  // the old buffer is gone
        s = p.parse(moved);
        ASSERT_EQ(outcome_of(p, s), whole) << "split at " << k;
      } else {
        // The first piece was enough to settle the parse, as when the split lies in the chunk data
        // after the head. Only the status is compared then.
        ASSERT_EQ(outcome_of(p, s).status, whole.status) << "split at " << k;
      }
    }
    // The second way of feeding: one byte more per call, with the buffer staying where it is.
    RequestHeadParser p;
    Status s = Status::Incomplete;
    for (std::size_t k = 1; k <= input.size() && s == Status::Incomplete; ++k)
      s = p.parse(std::string_view(input).substr(0, k));
    EXPECT_EQ(outcome_of(p, s), whole);
  }
}

// The first request leaves a field and a length behind. The second has neither, so anything that
// reset failed to clear would show up in its head.
TEST(RequestHead, ResetStartsANewHead) {
  RequestHeadParser p;
  ASSERT_EQ(p.parse("GET /1 HTTP/1.1\r\nContent-Length: 3\r\n\r\n"), Status::Complete);
  p.reset();
  ASSERT_EQ(p.parse("GET /2 HTTP/1.1\r\n\r\n"), Status::Complete);
  EXPECT_EQ(p.head().target, "/2");
  EXPECT_EQ(p.head().framing, BodyFraming::None);
  EXPECT_TRUE(p.head().fields.empty());
}

}  // namespace
}  // namespace kiv::http
