/*
 * Tests the values a Location starts with, what copying one does, and equality of nested rewrite
 * operations. The copy test fills a Location through sample_location, copies it, and passes each
 * pair of patterns to expect_recompiled, which demands equal patterns with separate compiled code;
 * the shared tables must instead keep the same address. The positions used in the copy test, such
 * as rewrite[1] and body_filters[1], depend on the order in which sample_location adds things.
 */
#include "kiv/ir/location.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::ir {
namespace {

using pattern::Pattern;

Pattern compiled(std::string_view source, bool caseless = false) {
  auto p = Pattern::config(source, caseless);
  EXPECT_TRUE(p.has_value()) << source;
  return std::move(*p);
}

// The compiled code a pattern matches with, to tell a recompiled copy from a shared one.
const void* code_of(const Pattern& p) {
  // std::get throws if the pattern runs on another engine, so this helper fits only patterns held
  // by a PcreEngine. The address serves for comparison and is not read through.
  return std::get<pattern::PcreEngine>(p.engine()).code.get();
}

// A copy compiled its own code, compares equal, and matches as the original does.
void expect_recompiled(const Pattern& original, const Pattern& copy,
                       const std::vector<std::string>& subjects) {
  EXPECT_EQ(copy, original);
  // Both patterns are alive at this point. That matters, since a freed block could be handed out
  // again at the same address and make two separate compilations look shared.
  EXPECT_NE(code_of(copy), code_of(original));
  for (const auto& subject : subjects) {
    // The trace names the subject, which the compared booleans would not show on failure.
    SCOPED_TRACE(subject);
    EXPECT_EQ(copy.is_match(subject), original.is_match(subject));
  }
}

TEST(LocationDefaults, AreThoseOfABlockThatSetsNothing) {
  const Location loc;
  const phase::body_filter::Gzip gzip;
  const phase::content_handler::Proxy proxy;
  const phase::content_handler::FastCgi fastcgi;
  const phase::pre_access_op::LimitReq limit_req;
  const CacheConfig cache;
  // Values are widened to 64 bits so that numbers and flags fit one table; a flag appears as 0 or
  // 1.
  struct Case {
    const char* field;
    std::uint64_t actual;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"limits.client_max_body_size", loc.limits.client_max_body_size, 1048576},
      {"limits.read_timeout_secs", loc.limits.read_timeout_secs, 60},
      {"limits.connect_timeout_secs", loc.limits.connect_timeout_secs, 60},
      {"limits.send_timeout_secs", loc.limits.send_timeout_secs, 60},
      {"limits.next_upstream_timeout_ms", loc.limits.next_upstream_timeout_ms, 0},
      {"limits.next_upstream_tries", loc.limits.next_upstream_tries, 0},
      {"limits.next_upstream.error", loc.limits.next_upstream.error, 1},
      {"limits.next_upstream.timeout", loc.limits.next_upstream.timeout, 1},
      {"limits.next_upstream.http_502", loc.limits.next_upstream.http_502, 0},
      {"redirect.absolute_redirect", loc.redirect.absolute_redirect, 1},
      {"redirect.port_in_redirect", loc.redirect.port_in_redirect, 1},
      {"redirect.server_name_in_redirect", loc.redirect.server_name_in_redirect, 0},
      {"if_modified_since is Exact", loc.if_modified_since == IfModifiedSince::Exact, 1},
      {"max_ranges present", loc.max_ranges.has_value(), 0},
      {"internal", loc.internal, 0},
      {"cache present", loc.cache.has_value(), 0},
      {"content is NotFound", std::holds_alternative<phase::content_handler::NotFound>(loc.content),
       1},
      {"cache.lock_age_ms", cache.lock_age_ms, 5000},
      {"cache.lock_timeout_ms", cache.lock_timeout_ms, 5000},
      {"cache.min_uses", cache.min_uses, 1},
      {"cache.lock", cache.lock, 0},
      {"limit_req.burst", limit_req.burst, 0},
      {"limit_req.nodelay", limit_req.nodelay, 0},
      {"gzip.min_length", gzip.min_length, 20},
      {"gzip.comp_level", gzip.comp_level, 1},
      {"gzip.http11_only", gzip.http11_only, 1},
      {"gzip.proxied is off", gzip.proxied == phase::GzipProxied{}, 1},
      {"proxy.pass_request_body", proxy.pass_request_body, 1},
      {"proxy.http11", proxy.http11, 0},
      {"fastcgi.pass_request_body", fastcgi.pass_request_body, 1},
      {"fastcgi.pass_request_headers", fastcgi.pass_request_headers, 1},
  };
  // EXPECT lets the loop go on after a mismatch, so one run lists all the wrong defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.actual, c.expected);
  }
  // The empty cache key is one empty literal, not a template without parts.
  EXPECT_EQ(cache.key, Template::literal(""));
  // as_literal yields an empty text for both forms, so the number of parts is what tells them
  // apart.
  EXPECT_EQ(cache.key.parts().size(), 1u);
  // ASSERT ends the test on a null pointer, before the next line dereferences it.
  ASSERT_NE(loc.default_type, nullptr);
  EXPECT_EQ(*loc.default_type, "text/plain");
  ASSERT_NE(loc.types, nullptr);
  ASSERT_NE(loc.proxy_redirects, nullptr);
  ASSERT_NE(loc.hidden_headers, nullptr);
  EXPECT_TRUE(loc.types->empty());
  // Default tables are made once, not once per location.
  const Location other;
  // These compare addresses, not contents: equal but separate tables would fail.
  EXPECT_EQ(other.types, loc.types);
  EXPECT_EQ(other.default_type, loc.default_type);
}

// A location as the front end would build one from an inherited block: a regular-expression
// kind, patterns in nested rewrite operations, in a FastCGI handler and in a gzip filter, and
// tables shared with its siblings.
Location sample_location(std::shared_ptr<const TypeTable> types) {
  using namespace phase;
  Location loc;
  // The flag true makes the match caseless, so /INDEX.PHP matches too and a copy that lost the
  // flag would be noticed.
  loc.kind = matcher::PathMatch{matcher::path_match::Regex{compiled(R"(\.php$)", true)}};
  loc.rewrite.push_back(RewriteOp{rewrite_op::Rewrite{
      compiled("^/old/(.*)$"), Template::literal("/new/$1"), RewriteFlag::Last}});
  rewrite_op::If nested;
  // Slot 3 needs no variable table here, because the condition is copied and compared but not
  // evaluated.
  nested.condition = matcher::Condition{matcher::condition::Match{3, compiled("^bot")}};
  nested.ops.push_back(
      RewriteOp{rewrite_op::Return{403, Template::literal("no bots"), std::nullopt}});
  nested.ops.push_back(RewriteOp{rewrite_op::Break{}});
  // The If goes in second, so the copy test finds it at rewrite[1]; nested is moved from and not
  // used again.
  loc.rewrite.push_back(RewriteOp{std::move(nested)});
  loc.access.push_back(access_op::Rule{true, IpCidr::all()});
  loc.access.push_back(access_op::Satisfy{Satisfy::Any});
  loc.pre_content.push_back(
      pre_content_op::TryFiles{{Template::literal("/a")}, try_files_fallback::Code{404}});
  content_handler::FastCgi fastcgi;
  fastcgi.target = fastcgi_target::Unix{"/run/app.sock"};
  fastcgi.params.push_back(FastCgiParam{"SCRIPT_NAME", Template::literal("/x"), true});
  // Two groups split the path: /a.php/info gives /a.php and /info. A plain /a.php does not match,
  // since the second group must begin with a slash.
  fastcgi.split_path_info = compiled(R"(^(.+\.php)(/.*)$)");
  loc.content = std::move(fastcgi);
  body_filter::Gzip gzip;
  gzip.disable.push_back(compiled("msie6", true));
  loc.body_filters.push_back(
      body_filter::Sub{Template::literal("a"), Template::literal("b"), {"text/html"}, true, false});
  // Gzip follows Sub, which puts it at body_filters[1].
  loc.body_filters.push_back(std::move(gzip));
  loc.headers.push_back(header_op::Expires{expiry::Seconds{3600}});
  ErrorPage page;
  // The repeated code must survive the copy, as error_pages is compared in full.
  page.codes = {404, 404};
  page.target = error_page_target::Named{"fallback"};
  page.status = 200;
  loc.error_pages.push_back(std::move(page));
  // The caller's own shared_ptr stays valid, because the parameter is a copy; the test uses it to
  // compare addresses.
  loc.types = std::move(types);
  loc.id = 7;
  return loc;
}

TEST(LocationCopy, RecompilesEveryPatternAndSharesTheTables) {
  const auto types = std::make_shared<const TypeTable>(TypeTable{{"html", "text/html"}});
  const Location original = sample_location(types);
  const Location copy = original;  // NOLINT: the copy is what is tested

  EXPECT_EQ(copy.kind, original.kind);
  expect_recompiled(std::get<matcher::path_match::Regex>(original.kind.kind).pattern,
                    std::get<matcher::path_match::Regex>(copy.kind.kind).pattern,
                    {"/index.php", "/INDEX.PHP", "/index.html"});

  // ASSERT, as the lines below index the copied list and would run past the end of a shorter one.
  ASSERT_EQ(copy.rewrite, original.rewrite);
  expect_recompiled(std::get<phase::rewrite_op::Rewrite>(original.rewrite[0].kind).pattern,
                    std::get<phase::rewrite_op::Rewrite>(copy.rewrite[0].kind).pattern,
                    {"/old/x", "/new/x"});
  const auto& original_if = std::get<phase::rewrite_op::If>(original.rewrite[1].kind);
  const auto& copied_if = std::get<phase::rewrite_op::If>(copy.rewrite[1].kind);
  // The anchored pattern accepts "bot/1.0" and refuses "a bot", so both outcomes are compared.
  expect_recompiled(std::get<matcher::condition::Match>(original_if.condition.kind).pattern,
                    std::get<matcher::condition::Match>(copied_if.condition.kind).pattern,
                    {"bot/1.0", "a bot"});
  EXPECT_EQ(copied_if.ops.size(), 2u);

  ASSERT_EQ(copy.content, original.content);
  expect_recompiled(*std::get<phase::content_handler::FastCgi>(original.content).split_path_info,
                    *std::get<phase::content_handler::FastCgi>(copy.content).split_path_info,
                    {"/a.php/info", "/a.php"});
  ASSERT_EQ(copy.body_filters, original.body_filters);
  expect_recompiled(std::get<phase::body_filter::Gzip>(original.body_filters[1]).disable[0],
                    std::get<phase::body_filter::Gzip>(copy.body_filters[1]).disable[0],
                    {"MSIE6", "curl"});

  EXPECT_EQ(copy.access, original.access);
  EXPECT_EQ(copy.pre_content, original.pre_content);
  EXPECT_EQ(copy.headers, original.headers);
  EXPECT_EQ(copy.error_pages, original.error_pages);
  EXPECT_EQ(copy.id, 7u);

  // Shared tables travel by reference count.
  EXPECT_EQ(copy.types.get(), types.get());
  EXPECT_EQ(copy.default_type.get(), original.default_type.get());
  EXPECT_EQ(copy.proxy_redirects.get(), original.proxy_redirects.get());
  EXPECT_EQ(copy.hidden_headers.get(), original.hidden_headers.get());
}

TEST(RewriteOp, EqualityLooksIntoNestedBlocks) {
  using namespace phase;
  // Builds an If that holds an If that holds a Return. Two blocks made here can differ only in the
  // code at the innermost level.
  auto block = [](std::uint16_t code) {
    rewrite_op::If op;
    op.condition = matcher::Condition{matcher::condition::Var{1}};
    rewrite_op::If inner;
    inner.ops.push_back(RewriteOp{rewrite_op::Return{code, std::nullopt, std::nullopt}});
    op.ops.push_back(RewriteOp{std::move(inner)});
    return RewriteOp{std::move(op)};
  };
  EXPECT_EQ(block(301), block(301));
  // 301 and 302 sit two levels down, so a comparison that stopped at the outer If would call these
  // equal.
  EXPECT_NE(block(301), block(302));
  // Different kinds of operation are unequal, whatever they hold.
  EXPECT_NE(RewriteOp{rewrite_op::Break{}}, block(301));
}

}  // namespace
}  // namespace kiv::ir
