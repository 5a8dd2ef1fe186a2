/*
 * Checks gzip compression in three layers: the compressor itself, the rules that decide whether a
 * response is compressed, and the response steps that apply both. Compressed output is unpacked
 * again with zlib and compared with the input, so a wrong byte, checksum or length shows. The
 * decision tests start from facts that pass and let each table row change what it is about, which
 * ties a refusal to that change. The response tests build a small HTML response, pass it through
 * the steps and look at both body and headers, since a decision to compress has to alter the two
 * together.
 */
#include "kiv/engine/gzip.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/engine/response.hpp"

namespace kiv::engine::gzip {
namespace {

using ir::phase::BodyFilter;
using ir::phase::GzipProxied;
using ir::phase::body_filter::Gzip;
using ir::phase::body_filter::Sub;

// The input of a gzip member, checked by zlib's own reader (header, trailer CRC and length);
// nothing when it does not read as exactly one member.
std::optional<std::string> gunzip(std::string_view member) {
  // Zeroed before the init call because zlib reads the allocator fields there: null ones select
  // its default allocator.
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapping, so raw deflate data or
  // a zlib header fails instead of passing unnoticed.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  std::string out;
  int rc = Z_OK;
  // A member cut short also ends the loop: once inflate has no input left and cannot progress, it
  // returns Z_BUF_ERROR, which is not Z_OK.
  while (rc == Z_OK) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // inflate stops at the end of the first member, so input left over means trailing bytes or a
  // second member. Both count as failure.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  // Comes before the early return so that zlib's state is released on both paths.
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Reads four bytes from `at`, least significant first: 88 13 00 00 gives 0x1388, which is 5000.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
// bits. The index is not checked, so the caller makes sure that four bytes are there.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A body that compresses but not to nothing: HTML-like text with varying numbers.
std::string html_body(std::size_t bytes) {
  std::string body = "<!doctype html><html><body>";
  for (std::uint32_t i = 0; body.size() < bytes; ++i) {
    // The product wraps at 32 bits, which scatters the numbers: i = 1 gives 2654435761 and i = 2
    // gives 1013904226. The same size therefore yields the same text on every run.
    body += "<p class=\"row\">item " + std::to_string(i * 2654435761u) + " &amp; more</p>\n";
  }
  // The loop stops at or past the size asked for; this cuts the text to exactly that size,
  // possibly in the middle of a tag.
  body.resize(bytes);
  return body;
}

TEST(Compressor, WritesTheFixedHeaderAndTrailer) {
  const std::string body = html_body(5000);
  struct Case {
    std::uint32_t level;
    std::uint32_t used;
    char xfl;
  };
  // Levels outside 1 to 9 are brought to the nearer end: 0 is used as 1, and 12 as 9. The header's
  // ninth byte follows the level used, being 4 at level 1, 2 at level 9 and 0 between them.
  const Case cases[] = {
      {0, 1, 4}, {1, 1, 4}, {2, 2, 0}, {6, 6, 0}, {8, 8, 0}, {9, 9, 2}, {12, 9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto compressor = Compressor::create(c.level);
    ASSERT_TRUE(compressor.has_value());
    EXPECT_EQ(compressor->level(), c.used);
    auto member = compress(body, c.level);
    ASSERT_TRUE(member.has_value()) << member.error().message();
    // The header takes 10 bytes and the trailer 8. This must hold before the offsets counted back
    // from the end are read below.
    ASSERT_GT(member->size(), 18u);
    // The explicit length 8 is needed because the literal contains NUL bytes; without it the
    // string would end after the third byte. The four zero bytes before the level's byte are the
    // time field, so the same body and level give the same header.
    EXPECT_EQ(member->substr(0, 10),
              std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8) + std::string(1, c.xfl) + "\xFF");
    // The checksum is taken over the uncompressed body. It sits in the first half of the trailer,
    // with the body's length after it.
    const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
    EXPECT_EQ(le32(*member, member->size() - 8), crc);
    EXPECT_EQ(le32(*member, member->size() - 4), body.size());
    EXPECT_EQ(gunzip(*member), body);
    // A caller can size a buffer by this bound: it covers the whole member, header and trailer
    // included.
    EXPECT_LE(member->size(), compressor->max_output_bytes(body.size()));
  }

  // The empty body is a complete member too.
  auto empty = compress("", 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->substr(0, 4), std::string_view("\x1F\x8B\x08\x00", 4));
  EXPECT_EQ(le32(*empty, empty->size() - 4), 0u);
  EXPECT_EQ(gunzip(*empty), "");
}

TEST(Compressor, StreamsABodyFedInPiecesAtBoundedMemory) {
  const std::string body = html_body(1 << 20);
  // The piece sizes run from one byte to just over 64 KiB. Neither 7 nor 65539 divides the body
  // evenly, so those runs also end with a shorter piece: 4 bytes and 65491 bytes.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536 + 3}}) {
    SCOPED_TRACE(piece);
    auto compressor = Compressor::create(1);
    ASSERT_TRUE(compressor.has_value());
    // The library's state, which a server counts among what a response holds: taken whole
    // when the stream is made (a window, hash chains and a block buffer), never grown.
    const std::size_t state = compressor->state_bytes();
    EXPECT_GT(state, 192u * 1024);
    EXPECT_LT(state, 384u * 1024);
    std::string member;
    std::string out;  // what one push gives; sent and cleared, as a response would
    std::size_t largest_output = 0;
    // Single bytes stop after 64 KiB, which is 65536 pushes instead of over a million. The
    // expected text below is cut at the same point.
    const std::size_t stop = piece == 1 ? 64 * 1024 : body.size();  // byte by byte is slow
    for (std::size_t at = 0; at < stop; at += piece) {
      out.clear();
      // substr shortens the last piece by itself when fewer than `piece` bytes remain.
      ASSERT_TRUE(compressor->push(std::string_view(body).substr(at, piece), out).has_value());
      largest_output = std::max(largest_output, out.size());
      member += out;
    }
    // What finish writes is not counted in `largest_output`, so the limit checked below applies to
    // single pushes.
    out.clear();
    ASSERT_TRUE(compressor->finish(out).has_value());
    member += out;
    EXPECT_EQ(compressor->state_bytes(), state);
    EXPECT_EQ(gunzip(member), body.substr(0, stop));
    // Nothing like the whole body is ever held back or handed out at once.
    EXPECT_LT(largest_output, std::max<std::size_t>(piece, 1) + 128 * 1024);

    // The stream is over.
    out.clear();
    EXPECT_FALSE(compressor->push("more", out).has_value());
    // A finished compressor reports an error for either call rather than beginning a second
    // member, so each body needs a compressor of its own.
    EXPECT_FALSE(compressor->finish(out).has_value());
  }
}

GzipConfig config(const Gzip& filter) { return config_of(filter); }

// text/html is left out of the list on purpose for the cases that expect it to be compressed
// anyway. The minimum of 20 is what the lengths 19 and 20 are tested against.
Gzip css_filter() {
  Gzip g;
  g.types = {"text/css", "application/javascript"};
  g.min_length = 20;
  return g;
}

// Together with css_filter() these facts pass every check, so a case that expects a refusal gets
// it from its own change.
GzipFacts html_facts() {
  GzipFacts f;
  f.accept_encoding = "gzip";
  f.content_type = "text/html";
  f.length = 1000;
  f.status = 200;
  f.http11 = true;
  return f;
}

// The client's side of the facts is never touched here, so is_eligible, which judges the response,
// and should_compress, which also weighs the request, have to agree on each row.
TEST(GzipDecision, EligibilityByTypeLengthEncodingAndStatus) {
  const Gzip filter = css_filter();
  struct Case {
    const char* what;
    void (*change)(GzipFacts&);
    bool eligible;
  };
  const Case cases[] = {
      {"html", [](GzipFacts&) {}, true},
      {"listed type", [](GzipFacts& f) { f.content_type = "text/css"; }, true},
      {"type with parameters and case",
       [](GzipFacts& f) { f.content_type = " Text/CSS ; charset=utf-8"; }, true},
      {"html whatever the list", [](GzipFacts& f) { f.content_type = "TEXT/HTML;charset=x"; },
       true},
      {"unlisted type", [](GzipFacts& f) { f.content_type = "text/plain"; }, false},
      {"no wildcard", [](GzipFacts& f) { f.content_type = "text/*"; }, false},
      {"no content type", [](GzipFacts& f) { f.content_type.reset(); }, false},
      {"exactly min_length", [](GzipFacts& f) { f.length = 20; }, true},
      {"below min_length", [](GzipFacts& f) { f.length = 19; }, false},
      {"unknown length",
       [](GzipFacts& f) {
         // A length of 0 would fail the minimum of 20, so the case passes only if the
         // unknown-length flag takes precedence over the number.
         f.length = 0;
         f.length_unknown = true;
       },
       true},
      {"already encoded", [](GzipFacts& f) { f.encoded = true; }, false},
      {"403", [](GzipFacts& f) { f.status = 403; }, true},
      {"404", [](GzipFacts& f) { f.status = 404; }, true},
      {"206", [](GzipFacts& f) { f.status = 206; }, false},
      {"301", [](GzipFacts& f) { f.status = 301; }, false},
      {"500", [](GzipFacts& f) { f.status = 500; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GzipFacts facts = html_facts();
    c.change(facts);
    EXPECT_EQ(is_eligible(config(filter), facts), c.eligible);
    EXPECT_EQ(should_compress(config(filter), facts), c.eligible);
  }
  GzipConfig off = config(filter);
  // The switch outweighs facts that would otherwise pass.
  off.enabled = false;
  EXPECT_FALSE(is_eligible(off, html_facts()));
}

TEST(GzipDecision, ClientVersionUserAgentAndProxyRules) {
  Gzip filter = css_filter();
  filter.disable_msie6 = true;
  // Matches "Opera/8.5" but not "Opera/9.8"; the two Opera cases below rely on this difference.
  auto opera = ir::pattern::Pattern::config("Opera/[0-8]\\.", false);
  ASSERT_TRUE(opera.has_value());
  filter.disable.push_back(std::move(*opera));

  struct Case {
    const char* what;
    void (*change_filter)(Gzip&);
    void (*change)(GzipFacts&);
    bool compressed;
  };
  // For the cases that leave the filter as set up above.
  const auto same = [](Gzip&) {};
  const Case cases[] = {
      {"plain request", same, [](GzipFacts&) {}, true},
      {"no accept-encoding", same, [](GzipFacts& f) { f.accept_encoding.reset(); }, false},
      {"deflate only", same, [](GzipFacts& f) { f.accept_encoding = "deflate, br"; }, false},
      {"HTTP/1.0 while 1.1 is required", same, [](GzipFacts& f) { f.http11 = false; }, false},
      {"HTTP/1.0 allowed", [](Gzip& g) { g.http11_only = false; },
       [](GzipFacts& f) { f.http11 = false; }, true},
      {"MSIE 6.0 with SV1", same,
       [](GzipFacts& f) {
         // "SV1" after the version lifts the MSIE 6 rule; the next case drops only that token and
         // is refused.
         f.user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
       },
       true},
      {"MSIE 6.0 without SV1", same,
       [](GzipFacts& f) { f.user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"; },
       false},
      {"MSIE 5.5", same,
       [](GzipFacts& f) { f.user_agent = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)"; },
       false},
      {"MSIE 7.0", same,
       [](GzipFacts& f) { f.user_agent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)"; },
       true},
      {"MSIE 6.0 while msie6 is not listed", [](Gzip& g) { g.disable_msie6 = false; },
       [](GzipFacts& f) { f.user_agent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"; },
       true},
      {"a disable pattern matches", same, [](GzipFacts& f) { f.user_agent = "Opera/8.5 (X11)"; },
       false},
      {"a disable pattern does not match", same,
       [](GzipFacts& f) { f.user_agent = "Opera/9.8 (X11)"; }, true},
      // Through a proxy.
      {"via, proxied off", same, [](GzipFacts& f) { f.via = true; }, false},
      {"via, proxied any", [](Gzip& g) { g.proxied.any = true; },
       [](GzipFacts& f) { f.via = true; }, true},
      {"via, no-cache listed", [](Gzip& g) { g.proxied.no_cache = true; },
       [](GzipFacts& f) {
         // The directive is found as one element of a comma-separated list, whatever its case.
         f.via = true;
         f.cache_control = "max-age=0, No-Cache";
       },
       true},
      {"via, no-cache only inside an element", [](Gzip& g) { g.proxied.no_cache = true; },
       [](GzipFacts& f) {
         // An element has to be the bare directive. With a value attached it no longer equals
         // "no-cache", so the proxied request is refused.
         f.via = true;
         f.cache_control = "no-cache=\"set-cookie\"";
       },
       false},
      {"via, no-store", [](Gzip& g) { g.proxied.no_store = true; },
       [](GzipFacts& f) {
         f.via = true;
         f.cache_control = "no-store";
       },
       true},
      {"via, private", [](Gzip& g) { g.proxied.private_ = true; },
       [](GzipFacts& f) {
         f.via = true;
         f.cache_control = "public";
       },
       false},
      {"via, expired", [](Gzip& g) { g.proxied.expired = true; },
       [](GzipFacts& f) {
         f.via = true;
         f.expired = true;
       },
       true},
      {"via, no_last_modified with one", [](Gzip& g) { g.proxied.no_last_modified = true; },
       [](GzipFacts& f) {
         // This condition admits responses that lack the header, so having one leaves no condition
         // met.
         f.via = true;
         f.has_last_modified = true;
       },
       false},
      {"via, no_etag without one", [](Gzip& g) { g.proxied.no_etag = true; },
       [](GzipFacts& f) { f.via = true; }, true},
      {"via, auth", [](Gzip& g) { g.proxied.auth = true; },
       [](GzipFacts& f) {
         f.via = true;
         f.authorization = true;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A copy for each case, so that one case's change to the filter does not carry over to the
    // next.
    Gzip g = filter;
    c.change_filter(g);
    GzipFacts facts = html_facts();
    c.change(facts);
    EXPECT_EQ(should_compress(config(g), facts), c.compressed);
  }
}

TEST(GzipDecision, AcceptEncodingAndQValues) {
  struct Case {
    std::string_view value;
    bool accepted;
  };
  // Only a q-value that reads as zero refuses gzip. A malformed one such as "." or an empty one
  // does not, and the q parameter is also found behind another parameter, as in
  // "gzip;level=1;q=0". A "*" element does not stand for gzip.
  const Case cases[] = {
      {"gzip", true},
      {"GZIP", true},
      {"deflate, gzip, br", true},
      {" gzip ;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; Q=0.000", false},
      {"gzip;q=00", false},
      {"gzip;q=0.001", true},
      {"gzip;q=.", true},
      {"gzip;q=", true},
      {"gzip;level=1;q=0", false},
      // The first element naming gzip decides.
      {"gzip;q=0, gzip", false},
      {"gzip, gzip;q=0", true},
      {"deflate, br", false},
      {"*", false},
      {"x-gzip", false},
      {"gzipx", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(accepts_gzip(c.value), c.accepted);
  }

  // Zero takes at least one digit, all digits 0, with an optional "." and surrounding spaces. A
  // lone ".", a sign or a trailing letter makes the text something other than zero.
  for (std::string_view zero : {"0", "0.0", "0.000", "00", " 0 "}) {
    EXPECT_TRUE(is_zero_q(zero)) << zero;
  }
  for (std::string_view not_zero : {"0.001", ".", "", "1", "0.5", "0x", "-0"}) {
    EXPECT_FALSE(is_zero_q(not_zero)) << not_zero;
  }

  // The major version is the byte after "MSIE ", with "." after it and more text beyond.
  EXPECT_TRUE(msie6_disabled("MSIE 4.01"));
  EXPECT_TRUE(msie6_disabled("MSIE 5.5"));
  EXPECT_FALSE(msie6_disabled("MSIE 5."));  // nothing after the "."
  // The byte after "MSIE " is "1" but the next one is "0", not ".", so version 10 is not mistaken
  // for version 1.
  EXPECT_FALSE(msie6_disabled("MSIE 10.0; x"));
  // Unlike the header tokens above, the browser's name is matched with its case.
  EXPECT_FALSE(msie6_disabled("msie 6.0; x"));
  EXPECT_TRUE(msie6_disabled("MSIE 6.0; SV"));
  EXPECT_FALSE(msie6_disabled("MSIE 6.0; SV1"));
  EXPECT_TRUE(msie6_disabled("SV1 MSIE 6.0; x"));  // "SV1" only counts after the version
  // The result is the offset of the first match, and a miss is an empty optional rather than npos.
  EXPECT_EQ(find_bytes("abcabc", "ca"), 2u);
  EXPECT_EQ(find_bytes("abc", "x"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The response steps.

using response::EngineResponse;

// The clock is fixed at Tue, 14 Nov 2023 22:13:20 GMT, the moment that the Expires cases are set
// around.
GzipRequest gzip_request() {
  GzipRequest r;
  r.accept_encoding = "gzip, deflate";
  r.http11 = true;
  r.now_unix_secs = 1700000000;
  return r;
}

EngineResponse html_response(std::string body, std::uint16_t status = 200) {
  EngineResponse r;
  r.status = status;
  // Content-Type has to stay first, since a later test changes the type through headers[0].
  // Accept-Ranges is there so that its removal can be observed.
  r.headers = {{"Content-Type", "text/html"},
               {"Accept-Ranges", "bytes"},
               {"ETag", "\"abc\""},
               {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}};
  r.body = std::move(body);
  return r;
}

// Returns the first match, ignoring case, and so cannot reveal a repeated header; count_of serves
// for that.
std::optional<std::string> value_of(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (common::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t count_of(const HeaderList& headers, std::string_view name) {
  std::size_t n = 0;
  for (const auto& h : headers) n += common::iequals(h.first, name);
  return n;
}

TEST(MaybeGzip, CompressesAndMarksTheResponse) {
  Gzip g = css_filter();
  g.vary = true;
  const std::vector<BodyFilter> filters = {g};
  const std::string body = html_body(3000);

  const EngineResponse out = response::maybe_gzip(html_response(body), filters, gzip_request());
  EXPECT_EQ(gunzip(out.body), body);
  // The comparison is exact in order and case. Accept-Ranges is gone, the validators stay as they
  // were, and the new headers come last, with vary ahead of content-encoding.
  EXPECT_EQ(out.headers, (HeaderList{{"Content-Type", "text/html"},
                                     {"ETag", "\"abc\""},
                                     {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
                                     {"vary", "Accept-Encoding"},
                                     {"content-encoding", "gzip"}}));

  // Not compressed for an HTTP/1.0 client, yet it varies by Accept-Encoding.
  GzipRequest old = gzip_request();
  old.http11 = false;
  EngineResponse plain = response::maybe_gzip(html_response(body), filters, old);
  EXPECT_EQ(plain.body, body);
  EXPECT_EQ(value_of(plain.headers, "vary"), "Accept-Encoding");
  // A response left uncompressed keeps its Accept-Ranges header.
  EXPECT_EQ(count_of(plain.headers, "accept-ranges"), 1u);
  EXPECT_EQ(count_of(plain.headers, "content-encoding"), 0u);

  // A vary header that is there already is left alone.
  EngineResponse varied = html_response(body);
  varied.headers.emplace_back("Vary", "Cookie");
  varied = response::maybe_gzip(std::move(varied), filters, gzip_request());
  EXPECT_EQ(count_of(varied.headers, "vary"), 1u);
  EXPECT_EQ(value_of(varied.headers, "vary"), "Cookie");

  // No gzip filter: unchanged.
  EXPECT_EQ(response::maybe_gzip(html_response(body), {}, gzip_request()).headers,
            html_response(body).headers);
}

TEST(MaybeGzip, WhichResponsesAreCompressed) {
  std::vector<BodyFilter> filters = {Gzip{}};
  std::get<Gzip>(filters[0]).types = {"text/css"};
  std::get<Gzip>(filters[0]).min_length = 1000;
  std::vector<BodyFilter> with_sub = filters;
  Sub sub;
  sub.pattern = ir::Template::literal("a");
  sub.types = {"text/css"};
  // The sub filter goes in front of gzip and lists the type that css() gives. `with_sub` is a
  // separate copy, so the later change to `filters` does not reach it.
  with_sub.insert(with_sub.begin(), sub);

  // 100 bytes is well under the minimum of 1000, so only an unknown length lets this body through.
  const std::string small = html_body(100);
  const auto css = [&](std::uint16_t status = 200) {
    EngineResponse r = html_response(small, status);
    r.headers[0].second = "text/css";
    return r;
  };
  const auto compressed = [](const EngineResponse& r) {
    return value_of(r.headers, "content-encoding") == "gzip";
  };
  const GzipRequest req = gzip_request();

  // Below gzip_min_length...
  EXPECT_FALSE(compressed(response::maybe_gzip(css(), filters, req)));
  // ...unless the length is unknown: a generated body, or one that sub_filter rewrites.
  EXPECT_TRUE(compressed(response::maybe_gzip_generated(css(), filters, req)));
  EXPECT_TRUE(compressed(response::maybe_gzip(css(), with_sub, req)));

  // 2000 bytes clears the minimum, which leaves the status to decide the next three checks.
  const std::string big = html_body(2000);
  EXPECT_FALSE(compressed(response::maybe_gzip(html_response(big, 301), filters, req)));
  EXPECT_FALSE(compressed(response::maybe_gzip(html_response(big, 500), filters, req)));
  EXPECT_TRUE(compressed(response::maybe_gzip(html_response(big, 404), filters, req)));
  EngineResponse encoded = html_response(big);
  encoded.headers.emplace_back("Content-Encoding", "br");
  encoded = response::maybe_gzip(std::move(encoded), filters, req);
  EXPECT_EQ(encoded.body, big);
  // Together with the unchanged body, this shows that no second encoding is laid over the first.
  EXPECT_EQ(count_of(encoded.headers, "content-encoding"), 1u);

  // Through a proxy, with gzip_proxied expired: the expires header against the given time.
  std::get<Gzip>(filters[0]).proxied.expired = true;
  // `req` itself stays a direct request; only this copy comes through a proxy and so depends on
  // the condition just switched on.
  GzipRequest via = req;
  via.via = true;
  const auto expiring = [&](std::string_view expires) {
    EngineResponse r = html_response(big);
    r.headers.emplace_back("Expires", std::string(expires));
    return compressed(response::maybe_gzip(std::move(r), filters, via));
  };
  EXPECT_TRUE(expiring("Tue, 14 Nov 2023 22:13:20 GMT"));   // exactly now
  EXPECT_FALSE(expiring("Tue, 14 Nov 2023 22:13:21 GMT"));  // a second later
  EXPECT_FALSE(expiring("0"));                              // not a date
  // Without an Expires header the response does not count as expired.
  EXPECT_FALSE(compressed(response::maybe_gzip(html_response(big), filters, via)));
}

TEST(MaybeGzip, StreamingHeadStepAndFilePrediction) {
  Gzip g = css_filter();
  g.min_length = 1000;
  const std::vector<BodyFilter> filters = {g};
  const GzipRequest req = gzip_request();
  const std::string body = html_body(300000);

  // The head step decides and marks the head; the body then streams through the compressor.
  HeaderList head = html_response("").headers;
  // The returned compressor is the decision: when there is one, the head has already been changed,
  // and the body must go through push and then finish to match it.
  auto compressor = response::begin_gzip(head, 200, body.size(), filters, req);
  ASSERT_TRUE(compressor.has_value());
  EXPECT_EQ(count_of(head, "accept-ranges"), 0u);
  EXPECT_EQ(value_of(head, "content-encoding"), "gzip");
  std::string member;
  // `member` is never cleared here, which works because push appends to its output. The last of
  // the 19 pieces holds 5088 bytes.
  for (std::size_t at = 0; at < body.size(); at += 16384) {
    ASSERT_TRUE(compressor->push(std::string_view(body).substr(at, 16384), member).has_value());
  }
  ASSERT_TRUE(compressor->finish(member).has_value());
  EXPECT_EQ(gunzip(member), body);

  HeaderList short_head = html_response("").headers;
  EXPECT_FALSE(response::begin_gzip(short_head, 200, 10, filters, req).has_value());
  // A refusal leaves the head untouched, so the same list can be used for the next call.
  EXPECT_EQ(short_head, html_response("").headers);
  // An absent length means unknown, and the minimum is then not applied.
  EXPECT_TRUE(response::begin_gzip(short_head, 200, std::nullopt, filters, req).has_value());

  // The prediction has only the type and the size to go on, yet follows the same rules: parameters
  // are ignored and a size equal to the minimum is enough.
  EXPECT_TRUE(response::file_would_gzip(filters, req, "text/css; charset=utf-8", 1000));
  EXPECT_FALSE(response::file_would_gzip(filters, req, "text/css", 999));
  EXPECT_FALSE(response::file_would_gzip(filters, req, "image/png", 5000));
  EXPECT_FALSE(response::file_would_gzip({}, req, "text/html", 5000));
  GzipRequest refusing = req;
  refusing.accept_encoding = "gzip;q=0";
  EXPECT_FALSE(response::file_would_gzip(filters, refusing, "text/html", 5000));
}

}  // namespace
}  // namespace kiv::engine::gzip
