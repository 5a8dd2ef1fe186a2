#include "kiv/engine/subfilter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/engine/response.hpp"

namespace kiv::engine::subfilter {
namespace {

// The filter's result by the plainest reading: leftmost matches, ASCII letters in any case,
// no overlaps, the replacement not scanned again.
std::string reference(std::string_view body, std::string_view pattern, std::string_view repl,
                      bool once) {
  if (pattern.empty()) return std::string(body);
  std::string out;
  std::size_t i = 0;
  bool done = false;
  while (i < body.size()) {
    bool hit = !done && i + pattern.size() <= body.size();
    for (std::size_t k = 0; hit && k < pattern.size(); ++k) {
      const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
      hit = lower(body[i + k]) == lower(pattern[k]);
    }
    if (hit) {
      out += repl;
      i += pattern.size();
      done = once;
    } else {
      out += body[i++];
    }
  }
  return out;
}

// Feeds `pieces` in order and checks what the filter keeps back between pushes.
std::string streamed(const std::vector<std::string_view>& pieces, std::string_view pattern,
                     std::string_view repl, bool once) {
  SubFilter filter(pattern, repl, once);
  std::string out;
  for (std::string_view piece : pieces) {
    filter.push(piece, out);
    EXPECT_LT(filter.pending().size(), std::max<std::size_t>(pattern.size(), 1));
  }
  filter.finish(out);
  EXPECT_TRUE(filter.pending().empty());
  return out;
}

TEST(SubFilter, ReplacesLeftmostMatchesWithoutOverlapOrRescan) {
  struct Case {
    std::string_view body, pattern, replacement;
    bool once;
    std::string_view result;
  };
  const Case cases[] = {
      {"xxABCxxabc", "abc", "X", true, "xxXxxabc"},
      {"xxABCxxabc", "abc", "X", false, "xxXxxX"},
      {"xxabcxxabc", "ABC", "X", false, "xxXxxX"},  // the pattern's case does not matter
      {"aaa", "aa", "X", false, "Xa"},              // no overlapping matches
      {"aaaa", "aa", "X", false, "XX"},
      {"banana", "ana", "_", false, "b_na"},
      {"a-a", "a", "aa", false, "aa-aa"},  // the replacement is not scanned again
      {"abc", "abc", "", false, ""},       // an empty replacement deletes
      {"abc", "abcd", "X", false, "abc"},  // a pattern longer than the body
      {"", "abc", "X", false, ""},
      {"abc", "", "X", false, "abc"},  // an empty pattern passes the body through
      // Only ASCII letters fold; other bytes must be equal.
      {"\xC3\xA9t\xC3\xA9 \xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", "ete", false,
       "ete \xC3\x89T\xC3\x89"},
      {"A[B]", "a[b]", "x", false, "x"},
      {"@`[{", "`", "x", false, "@x[{"},  // bytes next to the letters do not fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + std::string(c.pattern));
    EXPECT_EQ(SubFilter::apply(c.body, c.pattern, c.replacement, c.once), c.result);
    EXPECT_EQ(reference(c.body, c.pattern, c.replacement, c.once), c.result);
  }
}

TEST(SubFilter, FindsMatchesSplitAtEveryByte) {
  struct Case {
    std::string_view body, pattern, replacement;
  };
  const Case cases[] = {
      {"xxABCxxabcx", "abc", "X"},
      {"abcabcabc", "abc", "[abc]"},
      {"aaaaaaa", "aa", "b"},
      {"aabaabaaab", "aab", "-"},
      {"<a href=x><A HREF=y><a", "<a href=", "<a data-href="},
      {"ppppattern patter pattern", "pattern", "P"},
      {"x\xC3\xA9y\xC3\xA9", "\xC3\xA9y", "e"},
  };
  for (const auto& c : cases) {
    for (const bool once : {false, true}) {
      SCOPED_TRACE(std::string(c.body) + " once=" + (once ? "1" : "0"));
      const std::string expected = reference(c.body, c.pattern, c.replacement, once);
      // Two pieces, split at every byte.
      for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(
            streamed({c.body.substr(0, cut), c.body.substr(cut)}, c.pattern, c.replacement, once),
            expected);
      }
      // Three pieces, at every pair of cuts.
      for (std::size_t a = 0; a <= c.body.size(); ++a) {
        for (std::size_t b = a; b <= c.body.size(); ++b) {
          SCOPED_TRACE(std::to_string(a) + "," + std::to_string(b));
          EXPECT_EQ(streamed({c.body.substr(0, a), c.body.substr(a, b - a), c.body.substr(b)},
                             c.pattern, c.replacement, once),
                    expected);
        }
      }
      // One byte at a time.
      std::vector<std::string_view> bytes;
      for (std::size_t i = 0; i < c.body.size(); ++i) bytes.push_back(c.body.substr(i, 1));
      EXPECT_EQ(streamed(bytes, c.pattern, c.replacement, once), expected);
    }
  }
}

TEST(SubFilter, EmitsWhatCanNoLongerMatchAtOnce) {
  SubFilter filter("abc", "X", false);
  std::string out;
  filter.push("xxab", out);
  EXPECT_EQ(out, "xx");
  EXPECT_EQ(filter.pending(), "ab");
  filter.push("c", out);
  EXPECT_EQ(out, "xxX");
  EXPECT_EQ(filter.pending(), "");
  // A byte that cannot begin the pattern is not kept back.
  filter.push("xyz", out);
  EXPECT_EQ(out, "xxXxyz");
  filter.push("a", out);
  EXPECT_EQ(filter.pending(), "a");
  filter.push("bd", out);
  EXPECT_EQ(out, "xxXxyzabd");
  filter.finish(out);
  EXPECT_EQ(out, "xxXxyzabd");

  // After the one replacement of a once filter, everything passes straight through.
  SubFilter once("ab", "X", true);
  std::string out2;
  once.push("zza", out2);
  once.push("bab", out2);
  EXPECT_TRUE(once.done());
  EXPECT_EQ(out2, "zzXab");
  once.push("a", out2);
  EXPECT_EQ(once.pending(), "");
  EXPECT_EQ(out2, "zzXaba");

  EXPECT_TRUE(matches_at("xABc", 1, "abc"));
  EXPECT_FALSE(matches_at("xABc", 2, "abc"));
  EXPECT_FALSE(matches_at("ab", 5, "a"));
}

// ---------------------------------------------------------------------------------------------
// The response steps.

using ir::phase::BodyFilter;
using ir::phase::body_filter::Gzip;
using ir::phase::body_filter::Sub;
using response::EngineResponse;

Sub sub_filter(std::string_view pattern, std::string_view replacement) {
  Sub s;
  s.pattern = ir::Template::literal(std::string(pattern));
  s.replacement = ir::Template::literal(std::string(replacement));
  s.types = {"text/css"};
  s.once = false;
  return s;
}

EngineResponse page(std::string_view type, std::string body) {
  EngineResponse r;
  r.headers = {{"Content-Type", std::string(type)},
               {"Content-Length", std::to_string(body.size())},
               {"Accept-Ranges", "bytes"},
               {"ETag", "\"e\""},
               {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
               {"X-Other", "kept"}};
  r.body = std::move(body);
  return r;
}

TEST(MaybeSub, RewritesListedTypesAndDropsStaleHeaders) {
  const std::vector<BodyFilter> filters = {sub_filter("old", "new"), Gzip{}};
  const HeaderList stripped = {{"Content-Type", "text/html"}, {"X-Other", "kept"}};

  EngineResponse out = response::maybe_sub(page("text/html", "an old page"), filters);
  EXPECT_EQ(out.body, "an new page");
  EXPECT_EQ(out.headers, stripped);
  EXPECT_EQ(out.status, 200);

  // The headers go even when nothing matched.
  EXPECT_EQ(response::maybe_sub(page("text/html", "nothing here"), filters).headers, stripped);

  struct Case {
    std::string_view type;
    bool applies;
  };
  const Case cases[] = {
      {"text/html", true},  {"TEXT/HTML; charset=utf-8", true},
      {" text/css ", true}, {"text/plain", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(response::sub_would_apply(filters, c.type), c.applies);
    const EngineResponse r = response::maybe_sub(page(c.type, "old"), filters);
    EXPECT_EQ(r.body, c.applies ? "new" : "old");
    EXPECT_EQ(r.headers.size(), c.applies ? 2u : 6u);  // unchanged: entity tag and length kept
  }
  EXPECT_FALSE(response::sub_would_apply(filters, std::nullopt));
  EXPECT_FALSE(response::sub_would_apply({}, "text/html"));
  EngineResponse untyped = page("", "old");
  untyped.headers.erase(untyped.headers.begin());
  EXPECT_EQ(response::maybe_sub(std::move(untyped), filters).body, "old");
}

TEST(MaybeSub, InactiveFiltersAndKeptLastModified) {
  const auto unchanged = [](const Sub& sub) {
    const std::vector<BodyFilter> filters = {sub};
    const EngineResponse r = response::maybe_sub(page("text/html", "old"), filters);
    return r.body == "old" && r.headers == page("text/html", "old").headers;
  };
  // A pattern that is empty or still holds a variable leaves the filter inactive.
  EXPECT_TRUE(unchanged(sub_filter("", "x")));
  Sub variable = sub_filter("old", "new");
  variable.pattern = ir::Template({ir::var::template_part::Var{ir::VarRef{1}}});
  EXPECT_TRUE(unchanged(variable));
  Sub variable_replacement = sub_filter("old", "new");
  variable_replacement.replacement = ir::Template(
      {ir::var::template_part::Literal{"a"}, ir::var::template_part::Var{ir::VarRef{1}}});
  EXPECT_TRUE(unchanged(variable_replacement));
  // An empty replacement is a deletion, not an inactive filter.
  Sub deleting = sub_filter("old", "");
  deleting.replacement = ir::Template();
  EXPECT_FALSE(unchanged(deleting));

  // sub_filter_last_modified keeps the date of change; the entity tag still goes.
  Sub keeping = sub_filter("old", "new");
  keeping.last_modified = true;
  const std::vector<BodyFilter> filters = {keeping};
  EXPECT_EQ(response::maybe_sub(page("text/html", "old"), filters).headers,
            (HeaderList{{"Content-Type", "text/html"},
                        {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"},
                        {"X-Other", "kept"}}));

  // Only the first sub filter counts; the once flag comes from it.
  Sub first = sub_filter("o", "0");
  first.once = true;
  const std::vector<BodyFilter> two = {first, sub_filter("o", "X")};
  EXPECT_EQ(response::maybe_sub(page("text/html", "foo"), two).body, "f0o");
}

TEST(MaybeSub, StreamingHeadStepFeedsTheBodyInPieces) {
  const std::vector<BodyFilter> filters = {sub_filter("<b>", "<strong>")};
  HeaderList head = page("text/html", "").headers;
  auto filter = response::begin_sub(head, filters);
  ASSERT_TRUE(filter.has_value());
  EXPECT_EQ(head, (HeaderList{{"Content-Type", "text/html"}, {"X-Other", "kept"}}));

  // A long body through small pieces: each push hands out all but the last bytes.
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "text <B>bold</b> ";
  std::string sent;
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    out.clear();
    filter->push(std::string_view(body).substr(at, 1000), out);
    EXPECT_LE(filter->pending().size(), 2u);
    sent += out;
  }
  out.clear();
  filter->finish(out);
  sent += out;
  EXPECT_EQ(sent, reference(body, "<b>", "<strong>", false));

  HeaderList plain = page("text/plain", "").headers;
  EXPECT_FALSE(response::begin_sub(plain, filters).has_value());
  EXPECT_EQ(plain, page("text/plain", "").headers);
}

}  // namespace
}  // namespace kiv::engine::subfilter
