// error_page, add_header and expires as model values.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/error_page.hpp"
#include "kiv/facade_conf/template.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::error_page {
namespace {

using ir::Template;
using testing::one_directive;
using testing::parse_text;
namespace ept = ir::error_page_target;
namespace ho = ir::phase::header_op;
namespace ex = ir::phase::expiry;

TEST(ErrorPage, Forms) {
  ir::VarTable vars;
  // Built by the template parser, while other cases expect `Template::literal`. Both must compare
  // equal to a target without variables, whichever way the expected value was made.
  const Template uri_x = *parse_template("/x", vars);
  struct Case {
    std::string text;
    ir::ErrorPage page;
  };
  // The last argument is the target, an argument starting with "=" just before it is the
  // replacement status, and the rest are codes. 300 and 599 are the ends of the accepted range. A
  // repeated code is kept, so `+404 404` gives 404 twice.
  const Case cases[] = {
      {"error_page 404 /404.html;", {{404}, ept::Uri{Template::literal("/404.html")}, {}}},
      {"error_page 300 599 +404 404 /x;", {{300, 599, 404, 404}, ept::Uri{uri_x}, {}}},
      {"error_page 500 502 =200 /x;", {{500, 502}, ept::Uri{uri_x}, 200}},
      // A bare "=" keeps the status being handled.
      {"error_page 404 = /x;", {{404}, ept::Uri{uri_x}, {}}},
      {"error_page 404 =+301 /x;", {{404}, ept::Uri{uri_x}, 301}},
      {"error_page 404 @fallback;", {{404}, ept::Named{"fallback"}, {}}},
      {"error_page 404 @;", {{404}, ept::Named{""}, {}}},
      // Only a whole scheme and "//" make a redirect.
      {"error_page 404 https://example.com/e;",
       {{404}, ept::Redirect{Template::literal("https://example.com/e")}, {}}},
      {"error_page 500 =301 http://example.com/;",
       {{500}, ept::Redirect{Template::literal("http://example.com/")}, 301}},
      {"error_page 404 http:/x;", {{404}, ept::Uri{Template::literal("http:/x")}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The `vars` used for `uri_x` is passed on to every case, as lowering needs a table for the
    // variables a target may name.
    const auto page = lower_error_page(one_directive(c.text), vars);
    // The ASSERT comes before the dereference and prints the refusal's message if a valid form is
    // turned down.
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(*page, c.page);
  }
}

TEST(ErrorPage, TargetsAreTemplatesOverTheWalksVariables) {
  ir::VarTable vars;
  const auto page =
      lower_error_page(one_directive("error_page 404 https://$host/missing?u=$uri;"), vars);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The scheme is recognised even though variables follow it. This check also protects the
  // `std::get` below, which throws if the target is another alternative.
  ASSERT_TRUE(std::holds_alternative<ept::Redirect>(page->target));
  EXPECT_EQ(std::get<ept::Redirect>(page->target).url.parts().size(), 4u);
  // The table began empty, so its length shows that lowering registers the variables it meets in
  // the caller's table.
  EXPECT_EQ(vars.len(), 2u);  // host and uri
}

TEST(ErrorPage, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // 299 and 600 lie just outside the range. 65936 is 65536 + 400, so cutting it to 16 bits would
  // turn it into an acceptable 400; the range must be checked on the full number. `=200 /x` passes
  // the first count of two arguments and fails only once the "=" is seen, hence "at least 3".
  const Case cases[] = {
      {"error_page 404 /x { }", "error_page: error_page does not take a block"},
      {"error_page;", "error_page: expected at least 2 arguments, got 0"},
      {"error_page /x;", "error_page: expected at least 2 arguments, got 1"},
      {"error_page 200 /x;", "error_page: invalid value `200` for status code"},
      {"error_page 299 /x;", "error_page: invalid value `299` for status code"},
      {"error_page 600 /x;", "error_page: invalid value `600` for status code"},
      {"error_page 65936 /x;", "error_page: invalid value `65936` for status code"},
      {"error_page + /x;", "error_page: invalid value `+` for status code"},
      {"error_page -404 /x;", "error_page: invalid value `-404` for status code"},
      {"error_page 4o4 /x;", "error_page: invalid value `4o4` for status code"},
      // The first bad code ends the directive.
      {"error_page 404 1 2 /x;", "error_page: invalid value `1` for status code"},
      {"error_page 404 =abc /x;", "error_page: invalid value `=abc` for status code"},
      {"error_page 404 =-200 /x;", "error_page: invalid value `=-200` for status code"},
      // A replacement that no status line can carry.
      {"error_page 404 =0 /x;", "error_page: invalid value `=0` for status code"},
      {"error_page 404 =101 /x;", "error_page: invalid value `=101` for status code"},
      {"error_page 404 =1000 /x;", "error_page: invalid value `=1000` for status code"},
      // "=" directly before the target leaves no status to answer for.
      {"error_page =200 /x;", "error_page: expected at least 3 arguments, got 2"},
      {"error_page = /x;", "error_page: expected at least 3 arguments, got 2"},
      {"error_page 404 '/x${';", "error_page: invalid value `/x${` for target"},
      {"error_page 404 'http://${}';", "error_page: invalid value `http://${}` for target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new table for each case keeps a refused template from affecting the next one.
    ir::VarTable vars;
    const auto page = lower_error_page(one_directive(c.text), vars);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().message(), c.error);
  }
}

// `lower_header` has three outcomes: an error, an operation, or success with nothing inside, which
// means the directive belongs to another handler.
TEST(LowerHeader, AddHeaderAndExpires) {
  ir::VarTable vars;
  struct Case {
    std::string text;
    ir::phase::HeaderOp op;
  };
  // Header names come out in lower case and values keep their case. `always` is accepted but gives
  // the same value as leaving it out, and an empty value is a template with no parts.
  const Case cases[] = {
      {"add_header X-Frame-Options DENY;", ho::Add{"x-frame-options", Template::literal("DENY")}},
      {"add_header Cache-Control no-store always;",
       ho::Add{"cache-control", Template::literal("no-store")}},
      {"add_header X-Empty '';", ho::Add{"x-empty", Template()}},
      {"expires 1h;", ho::Expires{ex::Seconds{3600}}},
      {"expires off;", ho::Expires{ex::Off{}}},
      {"expires epoch;", ho::Expires{ex::Epoch{}}},
      {"expires max;", ho::Expires{ex::Max{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto op = lower_header(one_directive(c.text), vars);
    ASSERT_TRUE(op.has_value()) << op.error().message();
    // The outer value only says that there was no error; the inner one says that the directive was
    // claimed. Both must hold before `**op`.
    ASSERT_TRUE(op->has_value());
    EXPECT_EQ(**op, c.op);
  }

  const auto with_var =
      lower_header(one_directive("add_header X-Served-By $hostname-$server_port;"), vars);
  ASSERT_TRUE(with_var.has_value() && with_var->has_value());
  // The hyphen ends the first variable's name, which gives `$hostname`, a literal "-" and
  // `$server_port`.
  EXPECT_EQ(std::get<ho::Add>(**with_var).value.parts().size(), 3u);

  // Any other directive is left to the next handler.
  for (const char* text : {"proxy_set_header X v;", "Add_Header X v;", "expire 1h;"}) {
    SCOPED_TRACE(text);
    const auto none = lower_header(one_directive(text), vars);
    // A foreign name must not be an error, or the handlers asked later would never get the
    // directive. `Add_Header` counts as foreign because names are matched with their case.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(LowerHeader, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The words `always` and `off` are matched with their case too, so `Always` and `Off` are
  // refused. Unlike a misspelt directive name, a bad argument is an error here, because the name
  // has already been claimed.
  const Case cases[] = {
      {"add_header X;", "add_header: expected 2 or 3 arguments, got 1"},
      {"add_header X v always more;", "add_header: expected 2 or 3 arguments, got 4"},
      {"add_header X v Always;", "add_header: unknown flag `Always`"},
      {"add_header X 'a${';", "add_header: invalid value `a${` for value"},
      // A name that no response can carry, as when the ":" of a header line is copied in.
      {"add_header X-Frame-Options: DENY;",
       "add_header: invalid value `X-Frame-Options:` for header name"},
      {"add_header '' v;", "add_header: invalid value `` for header name"},
      {"add_header 'X A' v;", "add_header: invalid value `X A` for header name"},
      {"add_header X v { }", "add_header: add_header does not take a block"},
      {"expires;", "expires: expected 1 arguments, got 0"},
      {"expires 1h 2h;", "expires: expected 1 arguments, got 2"},
      {"expires 1d;", "expires: invalid value `1d` for expires"},
      {"expires Off;", "expires: invalid value `Off` for expires"},
      {"expires 1h { }", "expires: expires does not take a block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ir::VarTable vars;
    const auto op = lower_header(one_directive(c.text), vars);
    ASSERT_FALSE(op.has_value());
    // The full text is compared, including the offending value between backquotes, as this is what
    // the user reads.
    EXPECT_EQ(op.error().message(), c.error);
  }
}

TEST(ParseExpires, Times) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> secs;  // nothing: refused
  };
  // Hours, minutes, seconds and milliseconds are the units, in lower case and directly after the
  // digits; 90m is 5400 and 2500ms is 2. Without a unit the number is seconds, so the largest
  // 64-bit value is still accepted.
  const Case cases[] = {
      {"30", 30},
      {"30s", 30},
      {"90m", 5400},
      {"1h", 3600},
      {"2500ms", 2},
      // Cut, not rounded: the answer expires at once.
      {"999ms", 0},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      // Too many seconds once the unit is applied: refused, never wrapped.
      {"5124095576030432h", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1d", std::nullopt},
      {"1.5h", std::nullopt},
      {"h", std::nullopt},
      {"ms", std::nullopt},
      {"", std::nullopt},
      {"1 h", std::nullopt},
      {"1H", std::nullopt},
      {"modified", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto expiry = parse_expires(c.text);
    // Cases that must be refused end here, so `*c.secs` below is read only when it holds a number.
    if (!c.secs) {
      EXPECT_FALSE(expiry.has_value());
      continue;
    }
    ASSERT_TRUE(expiry.has_value());
    // Wrapping the number in `Expiry` compares the kind as well as the amount, so "0" has to be
    // zero seconds and not another kind such as `Epoch`.
    EXPECT_EQ(*expiry, ir::phase::Expiry(ex::Seconds{*c.secs}));
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::error_page
