// The rewrite directives and the condition of `if`, lowered from configuration text, and the
// rewrite lists they fill at the server and location level.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "kiv/common/overloaded.hpp"
#include "kiv/facade_conf/lower/rewrite.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "template_parts.hpp"

namespace kiv::facade_conf::lower::rewrite {
namespace {

using testing::lines;
using testing::parse_text;
using testing::var_name;
namespace op = ir::phase::rewrite_op;
namespace cond = ir::matcher::condition;
namespace vk = ir::var::var_kind;

// Literal text as written, each variable as ${name}, so that "/b${1}" shows where a capture
// stands.
std::string show(const ir::Template& t, const ir::VarTable& vars) {
  // Parts are appended in order, and braces are written around each variable whether or not the
  // source had them. `/b$1` is the literal `/b` and the variable `1`, which gives `/b${1}`; a
  // template without parts gives the empty string.
  std::string out;
  for (const ir::TemplatePart& part : t.parts()) {
    std::visit(overloaded{
                   [&](const ir::var::template_part::Literal& l) { out += l.text; },
                   [&](const ir::var::template_part::Var& v) {
                     out += "${" + var_name(vars, v.ref) + "}";
                   },
               },
               part);
  }
  return out;
}

// The caseless option is kept apart from the pattern's source, so it is added as a suffix;
// otherwise `~ ^x` and `~* ^x` would print alike.
std::string show(const ir::pattern::Pattern& p) {
  return p.source() + (p.caseless() ? " (caseless)" : "");
}

// Only Not recurses, through its inner condition, so `!-f /x` prints as `not -f /x`. The operators
// `!=` and `!~` have alternatives of their own and print without `not`.
std::string show(const ir::matcher::Condition& c, const ir::VarTable& vars) {
  // A variable that is an operand prints as `$name`, while one inside a template prints as
  // `${name}`, so an expected line shows which of the two the condition holds.
  const auto var = [&](ir::VarRef ref) { return "$" + var_name(vars, ref); };
  // There is no catch-all here: a new alternative in the condition variant stops this from
  // compiling until it gets a text of its own. Each lambda must return std::string, because
  // std::visit needs one return type; that is why the bare words are wrapped.
  return std::visit(
      overloaded{
          [&](const cond::Var& v) { return var(v.var); },
          [&](const cond::Eq& e) { return var(e.var) + " = " + show(e.value, vars); },
          [&](const cond::Ne& e) { return var(e.var) + " != " + show(e.value, vars); },
          [&](const cond::Match& m) { return var(m.var) + " ~ " + show(m.pattern); },
          [&](const cond::NotMatch& m) { return var(m.var) + " !~ " + show(m.pattern); },
          [&](const cond::IsFile& f) { return "-f " + show(f.path, vars); },
          [&](const cond::IsDir& f) { return "-d " + show(f.path, vars); },
          [&](const cond::Exists& f) { return "-e " + show(f.path, vars); },
          [&](const cond::IsExecutable& f) { return "-x " + show(f.path, vars); },
          [&](const cond::Not& n) { return "not " + show(*n.inner, vars); },
          [](const cond::All&) { return std::string("all"); },
          [](const cond::Any&) { return std::string("any"); },
      },
      c.kind);
}

// The switch has no default, which lets a compiler warn about an enumerator that is left out. The
// text after it is reached only by a value that matches no case, and no expected line contains it.
std::string show(const ir::phase::RewriteFlag flag) {
  switch (flag) {
    case ir::phase::RewriteFlag::Plain:
      return "plain";
    case ir::phase::RewriteFlag::Break:
      return "break";
    case ir::phase::RewriteFlag::Last:
      return "last";
    case ir::phase::RewriteFlag::Redirect:
      return "redirect";
    case ir::phase::RewriteFlag::Permanent:
      return "permanent";
  }
  return "?";
}

// The generic lambda takes the kinds not named here, as overload resolution prefers an exact
// non-template match. All five lambdas return const char*, so std::visit sees a single type, and
// the conversion to std::string happens on return.
std::string kind_of(const ir::VarTable& vars, ir::VarRef ref) {
  return std::visit(overloaded{
                        [](const vk::Intrinsic&) { return "built-in"; },
                        [](const vk::Http&) { return "request header"; },
                        [](const vk::Set&) { return "set"; },
                        [](const vk::Capture&) { return "capture"; },
                        [](const auto&) { return "other"; },
                    },
                    vars.kind(ref));
}

// The text has to differ wherever two operations differ in a way a case cares about. A Set
// therefore prints the kind of its variable too, which tells a write to a built-in's slot from one
// to a user variable.
std::string show(const ir::phase::RewriteOp& o, const ir::VarTable& vars) {
  return std::visit(overloaded{
                        [&](const op::Set& s) {
                          return "set $" + var_name(vars, s.var) + " (" + kind_of(vars, s.var) +
                                 ") = " + show(s.value, vars);
                        },
                        [&](const op::Rewrite& r) {
                          return "rewrite " + show(r.pattern) + " -> " + show(r.replacement, vars) +
                                 " " + show(r.flag);
                        },
                        [&](const op::Return& r) {
                          // Body and location are separate optional fields, and each is labelled
                          // when present. `return 200 ok` and `return 301 /new` are written alike
                          // but print as `body=ok` and `location=/new`.
                          std::string out = "return " + std::to_string(r.code);
                          if (r.body) out += " body=" + show(*r.body, vars);
                          if (r.location) out += " location=" + show(*r.location, vars);
                          return out;
                        },
                        [&](const op::If& i) {
                          // The inner operations go through this same function, each followed by a
                          // semicolon. A block holding only `break` gives `if $a { break; }`, and
                          // an empty one gives `if $a { }`.
                          std::string out = "if " + show(i.condition, vars) + " {";
                          for (const ir::phase::RewriteOp& inner : i.ops)
                            out += " " + show(inner, vars) + ";";
                          return out + " }";
                        },
                        [](const op::Break&) { return std::string("break"); },
                    },
                    o.kind);
}

// One string serves both outcomes: `check` compares it with the error when lowering fails and with
// the printed operation when it succeeds.
struct Case {
  std::string text;      // one directive
  std::string expected;  // the operation as `show` prints it, or the error line
};

// Lowers the one directive of each case as the walks do, and compares what it gives.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parse_text(c.text);
    // A failed ASSERT returns from `check`, so a case whose text is not exactly one directive also
    // skips the cases after it. This use of ASSERT requires the function to return void.
    ASSERT_EQ(d.size(), 1u);
    // Each case starts with its own table and list, so a variable that one `set` defines cannot
    // change the outcome of the next case.
    ir::VarTable vars;
    std::vector<ir::phase::RewriteOp> ops;
    // There are three outcomes: an error, Handled, or NotMine for a directive that does not belong
    // to the rewrite group. The last is a value and not an error, so it is ruled out separately
    // below.
    const Claimed claimed = lower_into(d[0], vars, ops);
    if (!claimed) {
      EXPECT_EQ(claimed.error().message(), c.expected);
      // A refused directive must leave the list as it was, with no half-built operation in it.
      EXPECT_TRUE(ops.empty());
      continue;
    }
    EXPECT_EQ(*claimed, Claim::Handled);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(show(ops[0], vars), c.expected);
  }
}

TEST(RewriteDirectives, SetWritesUserAndBuiltInVariables) {
  // Argument counts leave out the directive's own name, so `set $x;` has one. A word written as ''
  // still counts, which makes `set $a '';` valid with an empty value; its expected line ends in a
  // space after the equals sign. A variable may also be read in its own new value.
  check({
      {"set $a \"x$uri\";", "set $a (set) = x${uri}"},
      {"set $a $a;", "set $a (set) = ${a}"},
      // A built-in or a family member is written in its own slot.
      {"set $uri /new;", "set $uri (built-in) = /new"},
      {"set $http_x_user anon;", "set $http_x_user (request header) = anon"},
      {"set $a '';", "set $a (set) = "},
      {"set $x;", "set: expected 2 arguments, got 1"},
      {"set $x 1 2;", "set: expected 2 arguments, got 3"},
      {"set x 1;", "set: invalid value `x` for variable name"},
      {"set $a '${}';", "set: invalid value `${}` for template"},
      {"set $a 1 { }", "set: set does not take a block"},
  });
}

TEST(RewriteDirectives, RewriteFlags) {
  // Without a third argument the flag is plain. Flag names are matched exactly, so `Last` is
  // refused and not read as `last`. The regex case includes PCRE2's own message, so its wording
  // follows that library; offset 1 is the end of the one-character pattern `(`.
  check({
      {"rewrite ^/a(.*)$ /b$1;", "rewrite ^/a(.*)$ -> /b${1} plain"},
      {"rewrite ^/a /b last;", "rewrite ^/a -> /b last"},
      {"rewrite ^/a /b break;", "rewrite ^/a -> /b break"},
      {"rewrite ^/a /b redirect;", "rewrite ^/a -> /b redirect"},
      {"rewrite ^/a /b permanent;", "rewrite ^/a -> /b permanent"},
      {"rewrite ^/a /b Last;", "rewrite: unknown flag `Last`"},
      {"rewrite ^/a;", "rewrite: expected 2 or 3 arguments, got 1"},
      {"rewrite ^/a /b last x;", "rewrite: expected 2 or 3 arguments, got 4"},
      {"rewrite ( /b;",
       "rewrite: invalid regex: invalid Pcre regex `(`: PCRE2: error compiling pattern at "
       "offset 1: missing closing parenthesis"},
      {"rewrite ^ '/x${';", "rewrite: invalid value `/x${` for template"},
      {"rewrite ^ /x { }", "rewrite: rewrite does not take a block"},
  });
}

// A replacement that is a whole URL answers the client with a redirect: it must never become
// the URI that locations are looked up with.
TEST(RewriteDirectives, AWholeUrlReplacementRedirects) {
  check({
      {"rewrite ^/(.*)$ http://example.com/$1;",
       "rewrite ^/(.*)$ -> http://example.com/${1} redirect"},
      {"rewrite ^ https://example.com;", "rewrite ^ -> https://example.com redirect"},
      {"rewrite ^ $scheme://$host/x;", "rewrite ^ -> ${scheme}://${host}/x redirect"},
      {"rewrite ^ \"${scheme}://$host/x\";", "rewrite ^ -> ${scheme}://${host}/x redirect"},
      {"rewrite ^ https://example.com last;", "rewrite ^ -> https://example.com redirect"},
      {"rewrite ^ https://example.com break;", "rewrite ^ -> https://example.com redirect"},
      {"rewrite ^ https://example.com permanent;", "rewrite ^ -> https://example.com permanent"},
      // Only a scheme at the very start counts, written in lower case.
      {"rewrite ^ /http://example.com;", "rewrite ^ -> /http://example.com plain"},
      {"rewrite ^ HTTPS://example.com;", "rewrite ^ -> HTTPS://example.com plain"},
      {"rewrite ^ $host/x;", "rewrite ^ -> ${host}/x plain"},
      {"rewrite ^ $schemes://x;", "rewrite ^ -> ${schemes}://x plain"},
  });
}

TEST(RewriteDirectives, ReturnForms) {
  check({
      {"return 200;", "return 200"},
      {"return 301 /new;", "return 301 location=/new"},
      {"return 308 $scheme://$host$request_uri;",
       "return 308 location=${scheme}://${host}${request_uri}"},
      {"return 200 ok;", "return 200 body=ok"},
      {"return 404 $uri;", "return 404 body=${uri}"},
      {"return 304 /x;", "return 304 body=/x"},
      {"return +204;", "return 204"},
      {"return 100;", "return 100"},
      {"return 999;", "return 999"},
      // A lone URL is a 302 to it.
      {"return https://example.com/$uri;", "return 302 location=https://example.com/${uri}"},
      {"return http://;", "return 302 location=http://"},
      {"return HTTP://x;", "return: invalid value `HTTP://x` for status code"},
      {"return $scheme://host;", "return: invalid value `$scheme://host` for status code"},
      {"return http://x body;", "return: invalid value `http://x` for status code"},
      {"return 'https://x${';", "return: invalid value `https://x${` for template"},
      {"return 99;", "return: invalid value `99` for status code"},
      {"return 1000;", "return: invalid value `1000` for status code"},
      {"return 65536;", "return: invalid value `65536` for status code"},
      {"return -1;", "return: invalid value `-1` for status code"},
      {"return +;", "return: invalid value `+` for status code"},
      {"return 2O0;", "return: invalid value `2O0` for status code"},
      {"return 200 '${}';", "return: invalid value `${}` for template"},
      {"return;", "return: expected 1 or 2 arguments, got 0"},
      {"return 200 a b;", "return: expected 1 or 2 arguments, got 3"},
      {"return 404 { }", "return: return does not take a block"},
  });
}

TEST(RewriteDirectives, BreakAndOtherNames) {
  check({
      {"break;", "break"},
      {"break now;", "break: expected 0 arguments, got 1"},
      {"break { }", "break: break does not take a block"},
  });
  // The table and list are shared by the three texts on purpose: none may add an operation, so one
  // check after the loop covers them all.
  ir::VarTable vars;
  std::vector<ir::phase::RewriteOp> ops;
  // Names are matched whole and in their exact case. `Return` differs from `return` only by its
  // capital, and `if_modified_since` only begins with `if`.
  for (const char* text : {"root /srv;", "Return 404;", "if_modified_since off;"}) {
    SCOPED_TRACE(text);
    const Claimed claimed = lower_into(parse_text(text).at(0), vars, ops);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(*claimed, Claim::NotMine);
  }
  EXPECT_TRUE(ops.empty());
}

TEST(IfConditions, EveryFormAndTheWaysOfWritingParentheses) {
  // The block is the same for every condition, so a difference in the printed result can only come
  // from the condition.
  const std::string body = " { return 403; }";
  // Spaces decide how the condition is split into words: `( $a = b )` has five and `($a = b)` has
  // three, with the parentheses attached to the outer ones. Both must give the same condition, as
  // must `$a` with no parentheses at all. Quotes are gone after parsing, so a quoted value prints
  // without them.
  const std::vector<std::pair<std::string, std::string>> conditions = {
      {"($a)", "$a"},
      {"$a", "$a"},
      {"( $a = b )", "$a = b"},
      {"($a = b)", "$a = b"},
      {"($a = b )", "$a = b"},
      {"( $a = b)", "$a = b"},
      {"($a != \"x $b\")", "$a != x ${b}"},
      // A word written empty stays, and compares with the empty text.
      {"($a = \"\")", "$a = "},
      {"( $a != '' )", "$a != "},
      {"($a ~ ^/x)", "$a ~ ^/x"},
      {"($a ~* ^x)", "$a ~ ^x (caseless)"},
      {"($a !~ ^x)", "$a !~ ^x"},
      {"($a !~* ^x)", "$a !~ ^x (caseless)"},
      // One parenthesis of each side goes, not more: this expression ends in a group.
      {"($http_user_agent ~ (msie|trident))", "$http_user_agent ~ (msie|trident)"},
      {"($uri ~ \"^/(a|b)$\")", "$uri ~ ^/(a|b)$"},
      {"(-f $request_filename)", "-f ${request_filename}"},
      {"(-d $document_root$uri)", "-d ${document_root}${uri}"},
      {"(-e /srv/x)", "-e /srv/x"},
      {"(-x /bin/sh)", "-x /bin/sh"},
      {"(!-f $request_filename)", "not -f ${request_filename}"},
      {"(!-d /x)", "not -d /x"},
      {"(!-e /x)", "not -e /x"},
      {"(!-x /x)", "not -x /x"},
  };
  for (const auto& [condition, expected] : conditions) {
    SCOPED_TRACE(condition);
    const auto d = parse_text("if " + condition + body);
    ASSERT_EQ(d.size(), 1u);
    ir::VarTable vars;
    // The result has two layers: an error or a success, and within a success an optional
    // operation. Both are asserted before `**lowered` reads through them.
    auto lowered = lower_if(d[0], vars);
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    ASSERT_TRUE(lowered->has_value());
    EXPECT_EQ(show(**lowered, vars), "if " + expected + " { return 403; }");
  }
}

TEST(IfConditions, Refusals) {
  // The reported value is the condition's words joined by single spaces, without quotes or the
  // outer parentheses, so `()` and `( )` both report empty text. In the regex case the space
  // before the last parenthesis makes it a word of its own, which leaves `(` as the pattern.
  check({
      {"if ($a b c d) { }", "if: invalid value `$a b c d` for condition"},
      {"if () { }", "if: invalid value `` for condition"},
      {"if ( ) { }", "if: invalid value `` for condition"},
      {"if (-z $a) { }", "if: invalid value `-z $a` for operator"},
      {"if (!-z $a) { }", "if: invalid value `!-z $a` for operator"},
      {"if (-f '${}') { }", "if: invalid value `-f ${}` for template"},
      {"if (x = y) { }", "if: invalid value `x = y` for variable"},
      {"if (x) { }", "if: invalid value `x` for variable"},
      {"if ($a =~ b) { }", "if: invalid value `$a =~ b` for operator"},
      {"if ($a = '${') { }", "if: invalid value `$a = ${` for template"},
      {"if ($a ~ \"(\" ) { }",
       "if: invalid regex: invalid Pcre regex `(`: PCRE2: error compiling pattern at offset 1: "
       "missing closing parenthesis"},
      {"if ($a);", "if: if requires a block"},
  });
}

TEST(IfBlocks, HoldOnlyTheOtherRewriteDirectivesInOrder) {
  // Every directive of the block is kept, even after `last` or `return`: lowering does not cut the
  // list where execution would leave it. An empty block is valid and gives an `if` without
  // operations.
  check({
      {"if ($a) { set $b 1; rewrite ^ /x last; return 403; break; }",
       "if $a { set $b (set) = 1; rewrite ^ -> /x last; return 403; break; }"},
      {"if ($a) { }", "if $a { }"},
      // The expression's captures are read by the operations of the block.
      {"if ($uri ~ ^/u/(\\d+)$) { set $id $1; rewrite ^ /user?id=$1 break; }",
       "if $uri ~ ^/u/(\\d+)$ { set $id (set) = ${1}; rewrite ^ -> /user?id=${1} break; }"},
  });
}

// The first faulty directive of the block refuses the whole `if`, and the error is placed at
// that directive.
TEST(IfBlocks, TheFirstFaultyDirectiveInsideRefusesTheIf) {
  // The message alone does not say where an error belongs. For an `if` inside an `if` both
  // directives have the same name, and only the position tells them apart.
  struct Refusal {
    std::string text;
    std::string error;
    int at;  // the position in the block of the directive the error is on; -1 for the `if`
  };
  // The shared end of the message; each case puts the refused directive's name in front of it
  // twice, once as the prefix and once as the subject.
  const std::string only =
      " is not supported inside if; only return, rewrite, set and break may appear there";
  // Reading stops at the first fault: in the case with `return 1000`, the equally invalid `set x
  // y` and `location` after it are not reported. Valid directives before a fault do not save the
  // `if`, as with `return 302 /x` in the first case.
  const Refusal cases[] = {
      {"if ($a) { return 302 /x; proxy_pass http://b; }", "proxy_pass: proxy_pass" + only, 1},
      {"if ($a) { if ($b) { return 403; } }", "if: if" + only, 0},
      {"if ($a) { add_header X y; }", "add_header: add_header" + only, 0},
      {"if ($a) { return 1000; set x y; location / { } }",
       "return: invalid value `1000` for status code", 0},
      {"if ($a) { set $b 1; break { } }", "break: break does not take a block", 1},
      // The condition is read first.
      {"if (x) { proxy_pass http://b; }", "if: invalid value `x` for variable", -1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = parse_text(c.text);
    ASSERT_EQ(d.size(), 1u);
    ir::VarTable vars;
    const auto lowered = lower_if(d[0], vars);
    ASSERT_FALSE(lowered.has_value());
    EXPECT_EQ(lowered.error().message(), c.error);
    // The negative marker is tested before the cast, which would otherwise turn it into a huge
    // index. The reference points into `d`, so `d` has to stay alive until the spans are compared.
    const Directive& at = c.at < 0 ? d[0] : d[0].block->at(static_cast<std::size_t>(c.at));
    EXPECT_EQ(lowered.error().span, at.span);
  }
}

// The walks: a server's rewrite list and each location's, in directive order, with the
// variables that `set` defines known wherever they are used.
TEST(RewriteWalks, ServerAndLocationListsInDirectiveOrder) {
  // The first `if` reads `$maintenance` before the `set` that defines it, which is accepted. In
  // the location, `try_files` stands between rewrite directives to show that it does not disturb
  // their order.
  const auto config =
      tree::lower_config(parse_text("http {\n"
                                    "  server {\n"
                                    "    if ($maintenance) { return 503; }\n"
                                    "    set $maintenance 0;\n"
                                    "    rewrite ^/old/(.*)$ /new/$1 permanent;\n"
                                    "    location / {\n"
                                    "      set $w $maintenance;\n"
                                    "      try_files $uri =404;\n"
                                    "      rewrite ^/a /b last;\n"
                                    "      if (-f $request_filename) { break; }\n"
                                    "      return 404;\n"
                                    "      break;\n"
                                    "    }\n"
                                    "    location /x { }\n"
                                    "  }\n"
                                    "}\n"), testing::local_lookup());
  ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(lines(config.error()));
  // A variable reference is resolved through a table, so the printed names must come from the one
  // that belongs to this configuration.
  const ir::VarTable& vars = *config->vars;
  const auto shown = [&](const std::vector<ir::phase::RewriteOp>& ops) {
    std::vector<std::string> out;
    for (const ir::phase::RewriteOp& o : ops) out.push_back(show(o, vars));
    return out;
  };
  const ir::Server& server = config->servers.at(0);
  EXPECT_EQ(shown(server.rewrite), (std::vector<std::string>{
                                       "if $maintenance { return 503; }",
                                       "set $maintenance (set) = 0",
                                       "rewrite ^/old/(.*)$ -> /new/${1} permanent",
                                   }));
  // Asserted because the locations are indexed without a bounds check below.
  ASSERT_EQ(server.locations.size(), 2u);
  EXPECT_EQ(shown(server.locations[0].rewrite), (std::vector<std::string>{
                                                    "set $w (set) = ${maintenance}",
                                                    "rewrite ^/a -> /b last",
                                                    "if -f ${request_filename} { break; }",
                                                    "return 404",
                                                    "break",
                                                }));
  // The `try_files` directive ends up here and not in the rewrite list, which holds the other five
  // directives of the location.
  EXPECT_EQ(server.locations[0].pre_content.size(), 1u);
  // The server's list is its own: locations do not inherit it.
  EXPECT_TRUE(server.locations[1].rewrite.empty());
}

TEST(RewriteWalks, RefusalsAreReportedInPlaceAndTheRestIsLowered) {
  // The walk is driven directly because `lower_config` gives either a configuration or errors.
  // Here both are needed: the errors, and what was lowered in spite of them.
  tree::Walk walk;
  // The text is the content of an http block, without the block itself. It places faults at all
  // three levels, with valid directives among them.
  walk.http(
      parse_text("set $h 1;\n"
                 "server {\n"
                 "  return 404 { }\n"
                 "  if ($a) { proxy_pass http://b; }\n"
                 "  return 301 /moved;\n"
                 "  location / { rewrite ^/a /b Last; break; if (-z $a) { } set $v x; }\n"
                 "}\n"));
  // The errors follow the order of the text across levels: first http, then the server, then its
  // location.
  EXPECT_EQ(lines(walk.errors),
            (std::vector<std::string>{
                // Not at the http level: the rewrite phase runs per server and location.
                "set: set is not supported; see docs/design/02-config-facade.md",
                "return: return does not take a block",
                "proxy_pass: proxy_pass is not supported inside if; only return, rewrite, set and "
                "break may appear there",
                "rewrite: unknown flag `Last`",
                "if: invalid value `-z $a` for operator",
            }));
  const ir::Server& server = walk.servers.at(0);
  // Of the server's three rewrite directives only `return 301 /moved` is valid; the refused
  // `return` and `if` leave no entry behind.
  ASSERT_EQ(server.rewrite.size(), 1u);
  EXPECT_EQ(show(server.rewrite[0], walk.vars), "return 301 location=/moved");
  // These are `break` and `set $v x`. The `rewrite` with the unknown flag and the `if` with the
  // unknown operator add nothing, and neither stops the directives after it.
  EXPECT_EQ(server.locations.at(0).rewrite.size(), 2u);
}

// A variable that a condition or template names but nothing defines is reported once the
// whole configuration is read, since a later `set` may define it.
TEST(RewriteWalks, VariablesNoSetDefinesAreUnknown) {
  // `$defined` is written by a `set` and so is known, while `$later` is only read there. The
  // errors come in the order in which the names appear, and they name the variable without a
  // directive in front.
  const auto config = tree::lower_config(parse_text(
      "http { server { if ($undefined) { return 403; } location / { set $defined $later; } } }"), testing::local_lookup());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(lines(config.error()), (std::vector<std::string>{
                                       "unknown \"undefined\" variable",
                                       "unknown \"later\" variable",
                                   }));
}

}  // namespace
}  // namespace kiv::facade_conf::lower::rewrite
