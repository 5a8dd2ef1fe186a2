/*
 * Checks how an application's CGI-style output becomes an HTTP response. `find_end` finds where
 * the head stops, `parse` reads the bytes up to there into status, headers and warnings, and
 * `serve::build` writes the first two into a response and returns the body length separately. The
 * `serve` helper runs these in that order, so table tests can go from raw output straight to what
 * the client gets. Tests that need an error's kind, or the state of a reused head or response,
 * call the steps directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/proxy/fastcgi/cgi_headers.hpp"
#include "kiv/proxy/fastcgi/response.hpp"
#include "response_support.hpp"

namespace kiv::proxy::fastcgi {
namespace {

using cgi_headers::find_end;
using cgi_headers::HeadError;
using cgi_headers::MAX_HEAD_BYTES;
using cgi_headers::parse;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::literals;

using test_support::headers_of;

// What the client gets from an application's output that arrived in one record.
struct Served {
  std::uint16_t status = 0;
  // An ordered list, not a map, so comparisons also check the order, the repeats and the spelling
  // of names.
  Pairs headers;
  std::string body;
  std::vector<std::string> warnings;
  // Empty when the head declares no usable length. It comes from `build`'s return value, not from
  // the headers.
  std::optional<std::uint64_t> length;
};

// The head's error text when there is one.
kiv::Expected<Served, std::string> serve(std::string_view output,
                                         const ir::HeaderNames& hidden = {},
                                         const engine::HeaderList& added = {}) {
  // `find_end` returns the offset just past the blank line, so the head handed to `parse` includes
  // that line and the body begins exactly at `*end`.
  const auto end = find_end(output);
  // `parse` is not reached without an end, so the error text has to be taken from `HeadError`
  // here.
  if (!end) return std::unexpected(std::string(HeadError::no_valid_header().message()));
  auto head = parse(output.substr(0, *end));
  if (!head) return std::unexpected(std::string(head.error().message()));
  http::Response response;
  Served served;
  served.length = serve::build(*head, hidden, added, response);
  served.status = response.status;
  served.headers = headers_of(response);
  // The body is cut from the output and not read from `response`, because `build` leaves the
  // response's body alone.
  served.body = std::string(output.substr(*end));
  served.warnings = head->warnings;
  return served;
}

// A line may end in LF or CR LF, and the two may be mixed. A line break at the very start counts
// as the end only while no blank line follows later: "\r\n" alone gives 2, but "\r\nA:
// 1\r\n\r\nbody" gives 10. An answer resting on a leading break can therefore change when more
// bytes arrive.
TEST(FastcgiHeadTest, FindEndStopsAfterTheFirstBlankLine) {
  struct Case {
    const char* what;
    std::string_view bytes;
    // Offset one past the blank line, counting every byte before it: "A: 1\n\r\nbody" is 4 + 1 + 2
    // = 7. Empty while no end can be told yet.
    std::optional<std::size_t> end;
  };
  const Case cases[] = {
      {"nothing yet", "", std::nullopt},
      {"CR LF lines", "A: 1\r\nB: 2\r\n\r\nbody\r\n\r\n", 14},
      {"LF lines", "A: 1\nB: 2\n\nbody\n\n", 11},
      {"LF then CR LF", "A: 1\n\r\nbody", 7},
      {"CR LF then LF", "A: 1\r\n\nbody", 7},
      {"a line not yet ended", "A: 1\r\nB: 2", std::nullopt},
      {"blank line cut before its LF", "A: 1\r\n\r", std::nullopt},
      {"a lone CR is no line break", "A: 1\r\r\n", std::nullopt},
      {"leading CR LF, no blank line later", "\r\nbody", 2},
      {"leading CR LF alone", "\r\n", 2},
      {"leading LF alone", "\n", 1},
      {"leading LF, no blank line later", "\nbody\r\n", 1},
      {"leading LF, blank line later", "\nA: 1\n\nbody", 7},
      {"leading CR LF, blank line later", "\r\nA: 1\r\n\r\nbody", 10},
      {"two leading CR LFs", "\r\n\r\nbody", 4},
      {"a lone CR", "\r", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_end(c.bytes), c.end);
  }
}

// `parse_whole` fills the given head and returns its end in one call, or returns nothing and
// leaves the output to `find_end` and `parse`. Nothing is not always an error: it also covers
// incomplete output and a blank line found only at the start, while an invalid status, both
// framings or an oversized head get their error from `parse` afterwards.
TEST(FastcgiHeadTest, ReadingTheHeadWithItsEndAgreesWithFindEndThenParse) {
  struct Case {
    const char* what;
    std::string output;
    bool in_one_pass;  // whether parse_whole settles it, rather than leaving it to the others
  };
  // The value alone is as long as the limit. The name, colon, space and two line endings add 7 + 4
  // bytes, so the head is 11 bytes too long.
  const std::string big = "X-Pad: " + std::string(MAX_HEAD_BYTES, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"the usual head", "Content-type: text/html; charset=UTF-8\r\n\r\n<p>hi</p>", true},
      {"two lines and LF endings", "X-Powered-By: PHP\nContent-Type: text/plain\n\nbody", true},
      {"LF then CR LF", "A: 1\n\r\nbody", true},
      {"CR LF then LF", "A: 1\r\n\nbody", true},
      {"a status and a location", "Status: 201 Created\r\nLocation: /x\r\n\r\n", true},
      {"a location alone", "Location: /x\r\n\r\n", true},
      {"a duplicate status", "Status: 404\r\nStatus: 500\r\nX-A: 1\r\n\r\n", true},
      {"blanks around a value, an empty value", "X-A: \t 1 \t\r\nX-B:\r\n\r\n", true},
      {"a line without a colon, one without a name", "junk\r\n: v\r\nX-A: 1\r\n\r\n", true},
      {"a line that is not UTF-8", "X-A: \xff\r\nX-B: 2\r\n\r\n", true},
      {"a lone CR inside a line", "X-A: 1\r\r\nX-B: 2\r\n\r\n", true},
      {"a leading blank line before the head", "\nA: 1\n\nbody", true},
      {"two leading CR LFs", "\r\n\r\nbody", true},
      {"the blank line only at the start", "\r\nbody", false},
      {"a leading LF alone", "\n", false},
      {"not complete yet", "A: 1\r\nB: 2", false},
      {"blank line cut before its LF", "A: 1\r\n\r", false},
      {"nothing yet", "", false},
      {"an invalid status", "Status: abc\r\n\r\n", false},
      {"an invalid status before the end has come", "Status: 1\r\nX-A: 1", false},
      {"both framings", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\nx", false},
      {"a head past the limit", big, false},
  };
  // One head for every case, as the exchanges of a thread share one: nothing of a case may show
  // in the next.
  cgi_headers::Head reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end = find_end(c.output);
    const auto whole = cgi_headers::parse_whole(c.output, reused);
    EXPECT_EQ(whole.has_value(), c.in_one_pass);
    // Without an end there is no head to give to `parse`, so there is nothing further to compare.
    if (!end) {
      EXPECT_FALSE(whole);
      continue;
    }
    // The view is made before `substr`. Calling `substr` on the string itself would create a
    // temporary string and leave `head_bytes` dangling.
    const std::string_view head_bytes = std::string_view(c.output).substr(0, *end);
    const auto general = parse(head_bytes);
    // These comparisons must come before the next `parse` call, which writes into the same
    // `reused` head.
    if (whole) {
      // The returned offset must match `find_end`, since the body starts there whichever way the
      // head was read.
      EXPECT_EQ(*whole, *end);
      ASSERT_TRUE(general.has_value());
      EXPECT_EQ(reused.status, general->status);
      EXPECT_EQ(reused.headers, general->headers);
      EXPECT_EQ(reused.warnings, general->warnings);
    }
    // The form that reuses a head gives the same, whatever it held before.
    const auto again = parse(head_bytes, reused);
    // Both results must agree before going on, because the branch below reads `error()` from each
    // of them.
    ASSERT_EQ(again.has_value(), general.has_value());
    // After a failure just the messages are compared. What `reused` holds then is not checked.
    if (!general) {
      EXPECT_EQ(again.error().message(), general.error().message());
      continue;
    }
    EXPECT_EQ(reused.status, general->status);
    EXPECT_EQ(reused.headers, general->headers);
    EXPECT_EQ(reused.warnings, general->warnings);
  }
}

// The status comes from a Status line if there is one, otherwise it is 302 when a location is
// present, even an empty one, and 200 when not. The Status line itself does not appear among the
// headers. A line without a colon is taken as a name with an empty value, which is why "X-Flag"
// passes while "a line of words" is dropped: a name cannot contain spaces.
TEST(FastcgiHeadTest, HeadsBecomeResponses) {
  struct Case {
    const char* what;
    // A view rather than a C string, so that the case with a NUL byte, written with the `sv`
    // suffix, keeps everything after that byte.
    std::string_view output;
    std::uint16_t status;
    Pairs headers;
    std::string_view body;
  };
  const Case cases[] = {
      {"Status with a reason: the reason is not the application's to send",
       "Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>",
       404,
       {{"Content-Type", "text/html"}},
       "<p>gone</p>"},
      {"a location alone redirects",
       "Location: /elsewhere\r\n\r\n",
       302,
       {{"Location", "/elsewhere"}},
       ""},
      {"an empty location redirects too", "location:\r\n\r\n", 302, {{"location", ""}}, ""},
      {"a Status line decides over a location",
       "Location: /elsewhere\r\nStatus: 200\r\n\r\nok",
       200,
       {{"Location", "/elsewhere"}},
       "ok"},
      {"no Status and no location", "X-A: 1\r\n\r\n", 200, {{"X-A", "1"}}, ""},
      {"status in any case", "sTaTuS: 201\n\n", 201, {}, ""},
      {"output starting with CR LF and no blank line: all of it after is body",
       "\r\nX-A: 1\r\nmore",
       200,
       {},
       "X-A: 1\r\nmore"},
      {"output starting with LF and a blank line later: the line between is a header",
       "\nX-A: 1\n\nbody",
       200,
       {{"X-A", "1"}},
       "body"},
      {"values trimmed of spaces and tabs, names as sent",
       "X-Mixed-Case: \t a b \t\r\n\r\n",
       200,
       {{"X-Mixed-Case", "a b"}},
       ""},
      {"a value keeps colons after the first",
       "X-Time: 12:30:00\n\n",
       200,
       {{"X-Time", "12:30:00"}},
       ""},
      {"repeated names keep every value in order",
       "Set-Cookie: a=1\r\nX-A: 1\r\nSet-Cookie: b=2\r\n\r\n",
       200,
       {{"Set-Cookie", "a=1"}, {"X-A", "1"}, {"Set-Cookie", "b=2"}},
       ""},
      {"a one-word line without a colon is a header with an empty value",
       "X-Flag\r\nX-A: 1\r\n\r\n",
       200,
       {{"X-Flag", ""}, {"X-A", "1"}},
       ""},
      {"lines the client cannot be sent are dropped, the rest passes",
       "X-Before: 1\r\n"
       "Bad Name: 1\r\n"
       "a line of words\r\n"
       "X-Ctl: a\x01z\r\n"
       "X-Nul: a\0z\r\n"
       "X-Del: a\x7fz\r\n"
       "X-Utf8: \xff\xfe\r\n"
       ": no name\r\n"
       "X-Tab: a\tz\r\n"
       "X-Latin: caf\xc3\xa9\r\n"
       "X-After: 2\r\n\r\n"sv,
       200,
       {{"X-Before", "1"}, {"X-Tab", "a\tz"}, {"X-Latin", "caf\xc3\xa9"}, {"X-After", "2"}},
       ""},
      {"a space before the colon makes no Status line", "Status : 404\r\n\r\n", 200, {}, ""},
      {"a Status line that is not UTF-8 is skipped unread",
       "Status: 404 \xff\r\n\r\n",
       200,
       {},
       ""},
      {"a line of a lone CR is dropped and does not end the head",
       "X-A: 1\r\n\r\r\n\r\n",
       200,
       {{"X-A", "1"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto served = serve(c.output);
    // The streamed operand is evaluated only when the assertion fails, so `error()` is not called
    // on a result that holds a value.
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->status, c.status);
    EXPECT_EQ(served->headers, c.headers);
    EXPECT_EQ(served->body, c.body);
    // Dropping an unusable line is silent. A repeated Status line, by contrast, leaves a warning.
    EXPECT_THAT(served->warnings, ::testing::IsEmpty());
  }
}

// Each line ending is recognised on its own, so a head may switch between LF and CR LF from one
// line to the next, the blank line included.
TEST(FastcgiHeadTest, LineEndingsDoNotChangeTheResult) {
  const Pairs headers{{"Content-Type", "text/plain"}, {"X-A", "1"}};
  for (const std::string_view output : {
           "Status: 201\r\nContent-Type: text/plain\r\nX-A: 1\r\n\r\nbody"sv,
           "Status: 201\nContent-Type: text/plain\nX-A: 1\n\nbody"sv,
           "Status: 201\r\nContent-Type: text/plain\nX-A: 1\r\n\nbody"sv,
           "Status: 201\nContent-Type: text/plain\r\nX-A: 1\n\r\nbody"sv,
       }) {
    SCOPED_TRACE(output);
    const auto served = serve(output);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->status, 201);
    EXPECT_EQ(served->headers, headers);
    EXPECT_EQ(served->body, "body");
  }
}

// The value is trimmed of spaces and tabs, and the code is what stands before the first space. One
// leading plus and leading zeros are accepted, and the number must lie from 100 to 999. For "2 00"
// the code is just "2", which is out of range. The long values overflow 16 and 64 bits and must be
// refused, not wrapped into range.
TEST(FastcgiHeadTest, StatusValues) {
  struct Case {
    std::string_view line;
    std::optional<std::uint16_t> status;  // nothing: refused with the trimmed value
    // The whole trimmed value as the error quotes it, reason text included: "  404x Not Found " is
    // shown as "404x Not Found". Left empty for accepted lines, where it is not read.
    std::string_view shown;
  };
  const Case cases[] = {
      {"Status: 99", std::nullopt, "99"},
      {"Status: 1000", std::nullopt, "1000"},
      {"Status: 65536", std::nullopt, "65536"},
      {"Status: 99999999999999999999", std::nullopt, "99999999999999999999"},
      {"Status: abc", std::nullopt, "abc"},
      {"Status: -200", std::nullopt, "-200"},
      {"Status: +", std::nullopt, "+"},
      {"Status: ++200", std::nullopt, "++200"},
      {"Status: 2 00", std::nullopt, "2 00"},
      {"Status:", std::nullopt, ""},
      {"Status:  \t ", std::nullopt, ""},
      // A tab does not end the code, so the code is "200\tOK".
      {"Status: 200\tOK", std::nullopt, "200\tOK"},
      {"Status:  404x Not Found ", std::nullopt, "404x Not Found"},
      {"Status: +200", 200, ""},
      {"Status: 0200", 200, ""},
      {"Status: 100", 100, ""},
      {"Status: 999", 999, ""},
      {"Status: 418 I'm a teapot", 418, ""},
      {"Status:\t503 ", 503, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The Status line is checked even when it comes after other lines.
    const std::string output = "X-A: 1\r\n" + std::string(c.line) + "\r\n\r\n";
    const auto served = serve(output);
    if (c.status) {
      ASSERT_TRUE(served.has_value()) << served.error();
      EXPECT_EQ(served->status, *c.status);
    } else {
      ASSERT_FALSE(served.has_value());
      EXPECT_EQ(served.error(), "upstream sent invalid status \"" + std::string(c.shown) + "\"");
      // `serve` keeps just the error's text, so the kind needs a direct call. The output has no
      // body, so all of it can be passed as the head.
      const auto kind = parse(output).error().kind();
      EXPECT_EQ(kind, HeadError::Kind::InvalidStatus);
    }
  }
}

// Later Status lines are neither applied nor checked as codes, so "nonsense" yields a warning
// where it would be an error on the first line. The Location header does not turn the 404 into a
// redirect.
TEST(FastcgiHeadTest, OnlyTheFirstStatusLineCounts) {
  const auto served = serve(
      "Status: 404\r\nX-A: 1\r\nSTATUS: 500 Oops\r\nstatus: nonsense\r\nLocation: /x\r\n\r\n");
  ASSERT_TRUE(served.has_value()) << served.error();
  EXPECT_EQ(served->status, 404);
  EXPECT_EQ(served->headers, (Pairs{{"X-A", "1"}, {"Location", "/x"}}));
  // Warnings follow the order of the lines and spell the name "Status" however the application
  // wrote it, but they quote the full value, reason included.
  EXPECT_EQ(served->warnings,
            (std::vector<std::string>{
                "upstream sent duplicate header line: \"Status: 500 Oops\", ignored",
                "upstream sent duplicate header line: \"Status: nonsense\", ignored"}));

  // An invalid first line ends the parse before a later valid one is seen.
  const auto refused = serve("Status: 0\r\nStatus: 200\r\n\r\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "upstream sent invalid status \"0\"");
}

// The presence of both names is enough, in either order and any case. The values play no part: a
// length of "nonsense", an empty length and a "Transfer-encoding" line without a colon all count.
TEST(FastcgiHeadTest, BothFramingHeadersAreRefused) {
  const std::string_view message =
      "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time";
  for (const std::string_view head : {
           "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"sv,
           "transfer-encoding: identity\r\nCONTENT-LENGTH: nonsense\r\n\r\n"sv,
           "Status: 200\r\ncontent-length:\r\nX-A: 1\r\nTransfer-encoding\r\n\r\n"sv,
       }) {
    SCOPED_TRACE(head);
    const auto parsed = parse(head);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind(), HeadError::Kind::ContentLengthAndTransferEncoding);
    EXPECT_EQ(parsed.error().message(), message);
  }
  // Either one alone is no error.
  EXPECT_TRUE(parse("Content-Length: 5\r\n\r\n").has_value());
  EXPECT_TRUE(parse("Transfer-Encoding: chunked\r\n\r\n").has_value());
}

// The limit is inclusive and covers the whole head, line endings and blank line too. A head of
// exactly `MAX_HEAD_BYTES` parses, and one byte more is refused.
TEST(FastcgiHeadTest, HeadSizeLimit) {
  // One header line whose length brings the whole head to `size`, blank line included.
  const auto head_of = [](std::size_t size) {
    // Used just for its length of 11 bytes, the part of the head that is not padding. `size` must
    // be at least that, or the unsigned subtraction below would wrap around.
    const std::string_view frame = "X-Pad: \r\n\r\n";
    return "X-Pad: " + std::string(size - frame.size(), 'a') + "\r\n\r\n";
  };
  const std::string fits = head_of(MAX_HEAD_BYTES);
  // Confirms that the helper built a head of exactly the intended size; otherwise the checks below
  // would not be testing the boundary.
  ASSERT_EQ(find_end(fits), MAX_HEAD_BYTES);
  const auto parsed = parse(fits);
  ASSERT_TRUE(parsed.has_value());
  // Has to hold before `headers[0]` is read.
  ASSERT_EQ(parsed->headers.size(), 1u);
  // The 11 bytes are "X-Pad: " (7) and the two CR LF pairs (4).
  EXPECT_EQ(parsed->headers[0].second.size(), MAX_HEAD_BYTES - 11);

  const std::string over = head_of(MAX_HEAD_BYTES + 1);
  const auto refused = parse(over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), HeadError::Kind::TooBig);
  EXPECT_EQ(refused.error().message(), "upstream sent too big header");

  // This error is built directly, as `serve` does when `find_end` finds no end.
  EXPECT_EQ(HeadError::no_valid_header().kind(), HeadError::Kind::NoValidHeader);
  EXPECT_EQ(HeadError::no_valid_header().message(), "upstream sent no valid HTTP/1.0 header");
}

// For 200, hiding removes both X-Powered-By lines and Cache-Control, then the added set-cookie
// replaces both cookies. Of the two additions named x-added, the later one wins and gives "2". The
// addition with a line break in its value and the one with a space in its name are dropped, so an
// added value cannot start a header of its own.
TEST(FastcgiHeadTest, HiddenAndAddedHeaders) {
  // The braces are a placeholder that each case replaces with its own status, so the same headers
  // are tried under every code.
  const std::string_view output =
      "Status: {}\r\nX-Powered-By: php\r\nSet-Cookie: a=1\r\nCache-Control: no-store\r\n"
      "x-powered-BY: again\r\nSet-Cookie: b=2\r\n\r\n";
  // Lower case here against mixed case in the output: hiding matches names without regard to case
  // and removes every occurrence.
  const ir::HeaderNames hidden{"x-powered-by", "cache-control"};
  const engine::HeaderList added{
      {"set-cookie", "c=3"}, {"x-powered-by", "kiv"}, {"X-Bad", "a\r\nInjected: 1"},
      {"bad name", "1"},     {"X-Added", "1"},        {"x-added", "2"}};
  struct Case {
    std::string_view status;
    std::uint16_t code;
    Pairs headers;
  };
  const Case cases[] = {
      // Added headers replace the application's values of the same name; the hidden list
      // does not apply to them.
      {"200", 200, {{"set-cookie", "c=3"}, {"x-powered-by", "kiv"}, {"x-added", "2"}}},
      {"302", 302, {{"set-cookie", "c=3"}, {"x-powered-by", "kiv"}, {"x-added", "2"}}},
      // Where added headers do not apply, the application's own values stay.
      {"404", 404, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
      {"500", 500, {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string text(output);
    // Replaces the two placeholder characters. This works on a fresh copy per case, so the next
    // case finds the placeholder again.
    text.replace(text.find("{}"), 2, c.status);
    const auto served = serve(text, hidden, added);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->status, c.code);
    EXPECT_EQ(served->headers, c.headers);
  }
}

// `build` may be given a response that already holds something. It overwrites the status and
// discards the old headers instead of merging with them.
TEST(FastcgiHeadTest, BuildReplacesWhatTheResponseHeld) {
  const auto head = parse("Status: 201\r\nX-A: 1\r\n\r\n");
  ASSERT_TRUE(head.has_value());
  http::Response response;
  response.headers.add("x-old", "1");
  response.body = http::full("kept");
  serve::build(*head, {}, {}, response);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(headers_of(response), (Pairs{{"X-A", "1"}}));
  // The body is the caller's.
  const auto* body = std::get_if<http::BufferBody>(&response.body);
  // `get_if` gives null when the body holds another alternative, so this must pass before the
  // pointer is used.
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->bytes(), "kept");
}

// A length is reported only if every Content-Length value is plain digits, fits in 64 bits and
// gives the same number: 5 and 05 agree on 5, while 5 and 6, or 5 and "x", give nothing. Unlike a
// bad status, a bad length does not fail the head, and the plus sign a status may carry is not
// accepted here.
TEST(FastcgiHeadTest, TheServerFramesTheResponse) {
  struct Case {
    const char* what;
    std::string_view head;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"no length", "\r\n", std::nullopt},
      {"one length", "Content-Length: 42\r\n\r\n", 42},
      {"zero", "content-length: 0\r\n\r\n", 0},
      {"leading zeros", "Content-Length: 007\r\n\r\n", 7},
      {"the largest 64-bit length", "Content-Length: 18446744073709551615\r\n\r\n",
       18446744073709551615u},
      {"past 64 bits", "Content-Length: 18446744073709551616\r\n\r\n", std::nullopt},
      {"equal duplicates", "Content-Length: 5\r\nCONTENT-LENGTH: 5\r\n\r\n", 5},
      {"equal numbers, spelt differently", "Content-Length: 5\r\nContent-Length: 05\r\n\r\n", 5},
      {"conflicting duplicates", "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", std::nullopt},
      {"a valid then an invalid one", "Content-Length: 5\r\nContent-Length: x\r\n\r\n",
       std::nullopt},
      {"an invalid then a valid one", "Content-Length: -1\r\nContent-Length: 5\r\n\r\n",
       std::nullopt},
      {"empty", "Content-Length:\r\n\r\n", std::nullopt},
      {"a sign", "Content-Length: +5\r\n\r\n", std::nullopt},
      {"a list", "Content-Length: 5, 5\r\n\r\n", std::nullopt},
      {"inner space", "Content-Length: 5 5\r\n\r\n", std::nullopt},
      {"hex", "Content-Length: 0x10\r\n\r\n", std::nullopt},
      {"a transfer coding", "Transfer-Encoding: chunked\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // These heads come without a body, so the length is the declared one and is not compared with
    // the bytes that follow. The "\r\n" case gets through because a lone leading line break counts
    // as the end of an empty head.
    const auto served = serve(c.head);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->length, c.length);
    // The length reaches the client only through the server's own framing.
    EXPECT_THAT(served->headers, ::testing::IsEmpty());
  }

  // The connection's own headers never pass, in any case; the rest of the head does.
  const auto served = serve(
      "Connection: close\r\nX-A: 1\r\nKeep-Alive: timeout=5\r\nTRANSFER-ENCODING: chunked\r\n"
      "connection: upgrade\r\nX-B: 2\r\n\r\n");
  ASSERT_TRUE(served.has_value()) << served.error();
  // Removing the connection's headers leaves the others in their original order.
  EXPECT_EQ(served->headers, (Pairs{{"X-A", "1"}, {"X-B", "2"}}));

  // The length is the body's, whether or not the header is hidden from the client.
  const auto hidden = serve("Content-Length: 3\r\n\r\nabc", {"content-length"});
  ASSERT_TRUE(hidden.has_value()) << hidden.error();
  EXPECT_EQ(hidden->length, 3u);
  EXPECT_THAT(hidden->headers, ::testing::IsEmpty());
}

}  // namespace
}  // namespace kiv::proxy::fastcgi
