// The static-file, compression and substitution directives: their defaults, what each one sets,
// their refusals, and what a location takes of them.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/facade_conf/lower/static_files.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "walk_fixture.hpp"

namespace kiv::facade_conf::lower::static_files {
namespace {

using ir::Template;
using testing::block_settings;
using testing::lines;
using testing::lowered;
using testing::parse_text;
using tree::Inherited;
namespace bf = ir::phase::body_filter;
namespace ch = ir::phase::content_handler;

// Pins the settings as they stand with no directive applied. The test of refused directives
// further down reads several of the same defaults to show that a refusal set nothing, so a changed
// default has to be changed in both places.
TEST(StaticFileSettings, Defaults) {
  const Inherited root = Inherited::root();
  const StaticSpec& files = root.files;
  EXPECT_FALSE(files.root.has_value());
  EXPECT_FALSE(files.alias);
  // The default is a real one-element list, not an empty one. An `index` directive replaces it
  // whole, so index.html is gone once a block names its own files.
  EXPECT_EQ(files.index, std::vector<Template>{Template::literal("index.html")});
  EXPECT_FALSE(files.autoindex);
  // Unset is a state of its own: `max_ranges 0` stores a 0, which must stay distinguishable from a
  // directive that was not given.
  EXPECT_FALSE(files.max_ranges.has_value());
  EXPECT_EQ(files.if_modified_since, ir::IfModifiedSince::Exact);
  EXPECT_EQ(*files.default_type, "text/plain");
  EXPECT_TRUE(files.types->empty());
  EXPECT_TRUE(files.server_tokens);
  // Two flags start on and one off. That fits the refusals below, where `server_name_in_redirect
  // on` is rejected as not implemented, so a default with that flag on could not be written in a
  // configuration.
  EXPECT_EQ(files.redirect, (ir::RedirectPolicy{true, true, false}));

  const GzipSpec& gzip = root.gzip;
  EXPECT_FALSE(gzip.on);
  EXPECT_TRUE(gzip.types.empty());
  EXPECT_TRUE(gzip.disable.empty());
  EXPECT_EQ(gzip.proxied, ir::phase::GzipProxied{});
  EXPECT_EQ(gzip.min_length_bytes, 20u);
  EXPECT_FALSE(gzip.vary);
  // This flag is the stored form of gzip_http_version: 1.1 sets it and 1.0 clears it, so the
  // default equals writing `gzip_http_version 1.1`.
  EXPECT_TRUE(gzip.http11_only);
  EXPECT_FALSE(gzip.disable_msie6);
  EXPECT_EQ(gzip.comp_level, 1u);

  const SubSpec& sub = root.sub;
  EXPECT_FALSE(sub.pattern.has_value());
  EXPECT_FALSE(sub.replacement.has_value());
  EXPECT_TRUE(sub.types.empty());
  EXPECT_TRUE(sub.once);
  EXPECT_FALSE(sub.last_modified);

  // Nothing said, nothing filtered; `gzip on` alone compresses with the defaults above.
  const ir::IrConfig config =
      lowered("http { server { location /plain { } location /gzip { gzip on; } } }");
  const auto& locations = config.servers.at(0).locations;
  // Two locations are written but three come out: the server's own root location is added after
  // the written ones, here at index 2.
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_TRUE(locations[0].body_filters.empty());
  ASSERT_EQ(locations[1].body_filters.size(), 1u);
  // GzipSpec and the lowered bf::Gzip each carry their own defaults. This comparison ties them
  // together: changing a default in one without the other makes a bare `gzip on` differ from
  // bf::Gzip{} and fails here.
  EXPECT_EQ(std::get<bf::Gzip>(locations[1].body_filters[0]), bf::Gzip{});
  // The server's own location takes the server's settings, so `gzip on` inside /gzip must not leak
  // into it.
  EXPECT_TRUE(locations[2].body_filters.empty());
  // No root or alias is in force, so there is nothing to serve from. The default index list alone
  // does not make a static handler.
  EXPECT_TRUE(std::holds_alternative<ch::NotFound>(locations[0].content));
  EXPECT_TRUE(config.globals.server_tokens);
}

// Each case is the body of one server block that must lower without errors. Several cases repeat a
// directive within the block, because directives differ in what a repeat does: some replace the
// earlier value, others add to it.
TEST(StaticFileSettings, WhatEachDirectiveSets) {
  struct Case {
    std::string text;
    // The walk is passed beside the settings because server_tokens also writes to the walk's
    // globals. The other checks need the settings alone.
    std::function<void(const Inherited&, const tree::Walk&)> check;
  };
  const Case cases[] = {
      {"gzip on; gzip_vary on; gzip_min_length +1000; gzip_comp_level 9; gzip_http_version 1.0;",
       [](const Inherited& s, const tree::Walk&) {
         // The values also probe the number forms: a leading plus is accepted in `+1000`, and 9 is
         // the top of the allowed range 1-9.
         EXPECT_TRUE(s.gzip.on);
         EXPECT_TRUE(s.gzip.vary);
         EXPECT_EQ(s.gzip.min_length_bytes, 1000u);
         EXPECT_EQ(s.gzip.comp_level, 9u);
         EXPECT_FALSE(s.gzip.http11_only);
       }},
      {"gzip on; gzip off; gzip_http_version 1.1; gzip_buffers 16 8k;",
       [](const Inherited& s, const tree::Walk&) {
         // The last of two `gzip` directives wins. gzip_buffers is in the text because it must be
         // accepted without an error, although no setting is checked for it.
         EXPECT_FALSE(s.gzip.on);
         EXPECT_TRUE(s.gzip.http11_only);
       }},
      {"gzip_types text/css; gzip_types Text/CSS application/JSON;",
       [](const Inherited& s, const tree::Walk&) {
         // Repeats within one block add up, names are lowercased, and duplicates are dropped after
         // lowercasing: `Text/CSS` becomes text/css, which is already listed, so only
         // application/json is added.
         EXPECT_EQ(s.gzip.types, (std::vector<std::string>{"text/css", "application/json"}));
       }},
      {"gzip_proxied expired any;",
       [](const Inherited& s, const tree::Walk&) {
         EXPECT_EQ(s.gzip.proxied, (ir::phase::GzipProxied{.any = true, .expired = true}));
       }},
      {"gzip_proxied no-cache no-store private no_last_modified no_etag auth;",
       [](const Inherited& s, const tree::Walk&) {
         EXPECT_EQ(s.gzip.proxied, (ir::phase::GzipProxied{.no_cache = true,
                                                           .no_store = true,
                                                           .private_ = true,
                                                           .no_last_modified = true,
                                                           .no_etag = true,
                                                           .auth = true}));
       }},
      // Each directive starts from no switches and replaces the block's.
      {"gzip_proxied any; gzip_proxied expired; gzip_proxied auth off no_etag;",
       [](const Inherited& s, const tree::Walk&) {
         // Traced: the first directive gives any, the second replaces it with expired, and the
         // third starts empty, sets auth, clears it again at `off`, then sets no_etag. Only what
         // follows `off` survives.
         EXPECT_EQ(s.gzip.proxied, (ir::phase::GzipProxied{.no_etag = true}));
       }},
      {"gzip_disable msie6 \"Opera\"; gzip_disable curl;",
       [](const Inherited& s, const tree::Walk&) {
         // The word msie6 sets a flag and is not compiled as a pattern, so only Opera and curl
         // reach the list. Unlike gzip_proxied, a second gzip_disable adds to the first.
         EXPECT_TRUE(s.gzip.disable_msie6);
         // The entries are indexed next, so a wrong size must stop this check. A fatal assertion
         // returns from the lambda only, and the loop goes on with the next case.
         ASSERT_EQ(s.gzip.disable.size(), 2u);
         EXPECT_EQ(s.gzip.disable[0].source(), "Opera");
         EXPECT_TRUE(s.gzip.disable[0].caseless());
         // The match ignores case and may start anywhere in the text: `Opera` is found in the
         // middle of `Mozilla opera/9`.
         EXPECT_TRUE(s.gzip.disable[0].is_match("Mozilla opera/9"));
         EXPECT_EQ(s.gzip.disable[1].source(), "curl");
       }},
      {"sub_filter a b; sub_filter '<a href=\"http://$host' \"<a href=\\\"https://$host\";"
       " sub_filter_types Text/XML text/css; sub_filter_once off; sub_filter_last_modified on;",
       [](const Inherited& s, const tree::Walk&) {
         ASSERT_TRUE(s.sub.pattern && s.sub.replacement);
         // Two parts show that the second sub_filter replaced the first, since plain `a` would be
         // a single literal. The new pattern splits into the text before `$host` and the variable
         // itself.
         EXPECT_EQ(s.sub.pattern->parts().size(), 2u);
         EXPECT_EQ(s.sub.replacement->parts().size(), 2u);
         EXPECT_EQ(s.sub.types, (std::vector<std::string>{"text/xml", "text/css"}));
         EXPECT_FALSE(s.sub.once);
         EXPECT_TRUE(s.sub.last_modified);
       }},
      {"root /srv/$host;",
       [](const Inherited& s, const tree::Walk&) {
         ASSERT_TRUE(s.files.root.has_value());
         EXPECT_EQ(s.files.root->parts().size(), 2u);
         EXPECT_FALSE(s.files.alias);
       }},
      // The later of root and alias in a block wins, with its own kind.
      {"root /srv; alias /a/;",
       [](const Inherited& s, const tree::Walk&) {
         // The path and the alias flag have to change together. If only the path were replaced,
         // /a/ would be used with the meaning of root.
         EXPECT_EQ(s.files.root, Template::literal("/a/"));
         EXPECT_TRUE(s.files.alias);
       }},
      {"alias /a/; root /srv;",
       [](const Inherited& s, const tree::Walk&) {
         // The reverse order needs the flag cleared again, not merely left alone, because the
         // earlier alias had set it.
         EXPECT_EQ(s.files.root, Template::literal("/srv"));
         EXPECT_FALSE(s.files.alias);
       }},
      {"index a.html; index b.html $x.htm; autoindex on;",
       [](const Inherited& s, const tree::Walk&) {
         // A repeated index replaces the list, in contrast to gzip_types, so a.html is gone.
         // `$x.htm` becomes two parts, the variable and the literal `.htm`.
         ASSERT_EQ(s.files.index.size(), 2u);
         EXPECT_EQ(s.files.index[0], Template::literal("b.html"));
         EXPECT_EQ(s.files.index[1].parts().size(), 2u);
         EXPECT_TRUE(s.files.autoindex);
       }},
      {"types { image/png png; } types { text/html html HTM; Image/SVG+xml svg svgz; x/none; }",
       [](const Inherited& s, const tree::Walk&) {
         // The second types block replaces the first, so png is missing. Extensions are lowercased
         // (HTM is stored as htm) while the type keeps its spelling, and x/none, which lists no
         // extension, adds no entry and is no error.
         EXPECT_EQ(*s.files.types, (ir::TypeTable{{"html", "text/html"},
                                                  {"htm", "text/html"},
                                                  {"svg", "Image/SVG+xml"},
                                                  {"svgz", "Image/SVG+xml"}}));
       }},
      {"types { }",
       [](const Inherited& s, const tree::Walk&) { EXPECT_TRUE(s.files.types->empty()); }},
      {"default_type application/octet-stream; max_ranges 0; if_modified_since before;",
       [](const Inherited& s, const tree::Walk&) {
         EXPECT_EQ(*s.files.default_type, "application/octet-stream");
         EXPECT_EQ(s.files.max_ranges, 0u);
         EXPECT_EQ(s.files.if_modified_since, ir::IfModifiedSince::Before);
       }},
      {"max_ranges +4294967295; if_modified_since off; if_modified_since exact;",
       [](const Inherited& s, const tree::Walk&) {
         // 4294967295 is the largest 32-bit value and is accepted, plus sign included. One more is
         // refused in the next test.
         EXPECT_EQ(s.files.max_ranges, 4294967295u);
         EXPECT_EQ(s.files.if_modified_since, ir::IfModifiedSince::Exact);
       }},
      {"absolute_redirect off; port_in_redirect off; server_name_in_redirect off;",
       [](const Inherited& s, const tree::Walk&) {
         EXPECT_EQ(s.files.redirect, (ir::RedirectPolicy{false, false, false}));
       }},
      // The signature is the process's: the value reaches the configuration's own setting.
      {"server_tokens off;",
       [](const Inherited& s, const tree::Walk& w) {
         // The value is kept in two places, the block's settings and the walk's globals, and both
         // must change.
         EXPECT_FALSE(s.files.server_tokens);
         EXPECT_FALSE(w.globals.server_tokens);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Errors and globals collect in the walk, so each case needs a fresh one. Otherwise
    // `server_tokens off` or an error from one case would show up in the next.
    tree::Walk walk;
    const Inherited settings = block_settings(walk, c.text, tree::BlockLevel::Server);
    EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
    c.check(settings, walk);
  }
}

// Every case is one faulty server block, and the expected text is the full error line: the
// directive's name, a colon, then the reason.
TEST(StaticFileSettings, Refusals) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Some texts tell which check runs first. In `gzip on` without its semicolon, `location / { }`
  // becomes part of the gzip directive, and the block is reported although the argument count is
  // wrong too. For gzip_comp_level, 0 and 10 are read as numbers and get the range hint, while 257
  // gets the same plain text as `x`. Inside types, an error carries the name of the entry, such as
  // text/html, and not that of the block.
  const Case cases[] = {
      {"gzip_comp_level 0;", "gzip_comp_level: invalid value `0` for gzip_comp_level must be 1-9"},
      {"gzip_comp_level 10;",
       "gzip_comp_level: invalid value `10` for gzip_comp_level must be 1-9"},
      {"gzip_comp_level x;", "gzip_comp_level: invalid value `x` for gzip_comp_level"},
      {"gzip_comp_level 257;", "gzip_comp_level: invalid value `257` for gzip_comp_level"},
      {"gzip_comp_level;", "gzip_comp_level: expected 1 arguments, got 0"},
      {"gzip yes;", "gzip: invalid value `yes` for on/off"},
      {"gzip On;", "gzip: invalid value `On` for on/off"},
      {"gzip on off;", "gzip: expected 1 arguments, got 2"},
      {"gzip on\n location / { }", "gzip: gzip does not take a block"},
      {"gzip_vary;", "gzip_vary: expected 1 arguments, got 0"},
      {"gzip_types;", "gzip_types: expected at least 1 arguments, got 0"},
      {"gzip_min_length 1k;", "gzip_min_length: invalid value `1k` for gzip_min_length"},
      {"gzip_min_length -1;", "gzip_min_length: invalid value `-1` for gzip_min_length"},
      {"gzip_proxied sometimes;", "gzip_proxied: invalid value `sometimes` for gzip_proxied value"},
      {"gzip_proxied;", "gzip_proxied: expected at least 1 arguments, got 0"},
      {"gzip_http_version 2;", "gzip_http_version: invalid value `2` for 1.0/1.1"},
      {"gzip_http_version 1.0 1.1;", "gzip_http_version: expected 1 arguments, got 2"},
      {"gzip_disable;", "gzip_disable: expected at least 1 arguments, got 0"},
      {"gzip_disable msie6 (;", "gzip_disable: invalid value `(` for regex"},
      {"sub_filter a;", "sub_filter: expected 2 arguments, got 1"},
      {"sub_filter a b c;", "sub_filter: expected 2 arguments, got 3"},
      {"sub_filter a '${}';",
       "sub_filter: invalid value `${}` for template: empty variable name at byte 0"},
      {"sub_filter_types;", "sub_filter_types: expected at least 1 arguments, got 0"},
      {"sub_filter_once yes;", "sub_filter_once: invalid value `yes` for on/off"},
      {"sub_filter_last_modified;", "sub_filter_last_modified: expected 1 arguments, got 0"},
      {"root /a { }", "root: root does not take a block"},
      {"alias /a { }", "alias: alias does not take a block"},
      {"root;", "root: expected 1 arguments, got 0"},
      {"root /a /b;", "root: expected 1 arguments, got 2"},
      {"root '/srv/${x';", "root: invalid value `/srv/${x` for path"},
      {"index;", "index: expected at least 1 arguments, got 0"},
      {"index a.html '${}';", "index: invalid value `${}` for index"},
      {"index a.html { }", "index: index does not take a block"},
      {"autoindex { }", "autoindex: autoindex does not take a block"},
      {"autoindex;", "autoindex: expected 1 arguments, got 0"},
      {"autoindex maybe;", "autoindex: invalid value `maybe` for on/off"},
      {"types;", "types: types requires a block"},
      {"types mime { }", "types: expected 0 arguments, got 1"},
      {"types { text/html html { } }", "text/html: text/html does not take a block"},
      {"default_type;", "default_type: expected 1 arguments, got 0"},
      {"default_type text/plain text/html;", "default_type: expected 1 arguments, got 2"},
      {"max_ranges -1;", "max_ranges: invalid value `-1` for a number"},
      {"max_ranges 4294967296;", "max_ranges: invalid value `4294967296` for a number"},
      {"max_ranges;", "max_ranges: expected 1 arguments, got 0"},
      {"max_ranges 1 { }", "max_ranges: max_ranges does not take a block"},
      {"if_modified_since never;", "if_modified_since: invalid value `never` for exact/before/off"},
      {"if_modified_since;", "if_modified_since: expected 1 arguments, got 0"},
      {"absolute_redirect yes;", "absolute_redirect: invalid value `yes` for on/off"},
      {"port_in_redirect;", "port_in_redirect: expected 1 arguments, got 0"},
      {"server_name_in_redirect on;",
       "server_name_in_redirect: server_name_in_redirect on is not implemented"},
      {"server_name_in_redirect yes;", "server_name_in_redirect: invalid value `yes` for on/off"},
      {"server_name_in_redirect;", "server_name_in_redirect: expected 1 arguments, got 0"},
      {"server_tokens build;", "server_tokens: server_tokens build is not supported"},
      {"server_tokens;", "server_tokens: expected 1 arguments, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tree::Walk walk;
    block_settings(walk, c.text, tree::BlockLevel::Server);
    // Comparing the whole list demands exactly one error, so a refusal that set off a second
    // message would fail as well.
    EXPECT_EQ(lines(walk.errors), std::vector<std::string>{c.error});
  }
}

// A refused directive changes nothing, also when its first arguments read.
TEST(StaticFileSettings, ARefusedDirectiveLeavesTheSettingsAsTheyWere) {
  // All the faulty directives share one block, which also shows that a refusal does not end the
  // walk: later directives are still read and reported.
  tree::Walk walk;
  const Inherited s =
      block_settings(walk,
                     "gzip_disable msie6 (; gzip_proxied any sometimes; sub_filter a '${}'; index "
                     "a.html; index b.html '${}';"
                     " types { text/html html; image/png png { } } server_tokens build;"
                     " gzip_comp_level 0; max_ranges x;",
                     tree::BlockLevel::Server);
  // Nine directives are written and eight refused; only `index a.html` is good. The faulty entry
  // inside types counts once, for the entry itself.
  EXPECT_EQ(walk.errors.size(), 8u);
  // msie6 is valid and stands before the bad pattern `(`, so it must not take effect until all
  // arguments have been read. The same holds for `any` before `sometimes` below.
  EXPECT_FALSE(s.gzip.disable_msie6);
  EXPECT_TRUE(s.gzip.disable.empty());
  EXPECT_EQ(s.gzip.proxied, ir::phase::GzipProxied{});
  EXPECT_FALSE(s.sub.pattern.has_value());
  // The accepted `index a.html` stays. The refused one after it neither leaves b.html behind nor
  // resets the list to the default.
  EXPECT_EQ(s.files.index, std::vector<Template>{Template::literal("a.html")});
  // The html entry is valid by itself, but one bad entry refuses the block as a whole, so no
  // half-filled table may remain.
  EXPECT_TRUE(s.files.types->empty());
  EXPECT_TRUE(s.files.server_tokens);
  EXPECT_TRUE(walk.globals.server_tokens);
  EXPECT_EQ(s.gzip.comp_level, 1u);
  EXPECT_FALSE(s.files.max_ranges.has_value());
}

// Settings are spread over http, server and location, so each expectation below shows which level
// a value came from and that levels merge setting by setting.
TEST(StaticFileLocations, TakeTheirHandlerFiltersAndTablesFromEveryLevel) {
  const ir::IrConfig config = lowered(
      "http {\n"
      "  gzip on;\n"
      "  gzip_types text/css;\n"
      "  types { text/html html; text/css css; }\n"
      "  root /srv/www;\n"
      "  server_tokens off;\n"
      "  server {\n"
      "    index index.htm;\n"
      "    location /both { sub_filter a b; gzip_comp_level 6; }\n"
      "    location /files/ { alias /data/; autoindex on; gzip off; max_ranges 1; }\n"
      "    location /types { types { image/png png; } gzip_types text/plain; }\n"
      "  }\n"
      "}\n");
  const auto& locations = config.servers.at(0).locations;
  ASSERT_EQ(locations.size(), 4u);

  // Substitution runs before compression.
  const auto& both = locations[0];
  ASSERT_EQ(both.body_filters.size(), 2u);
  EXPECT_EQ(std::get<bf::Sub>(both.body_filters[0]).pattern, Template::literal("a"));
  const auto& gzip = std::get<bf::Gzip>(both.body_filters[1]);
  // The filter mixes levels: the compression level is the location's own, while the type list and
  // `gzip on` come from the http block.
  EXPECT_EQ(gzip.comp_level, 6u);
  EXPECT_EQ(gzip.types, std::vector<std::string>{"text/css"});
  const auto& static_handler = std::get<ch::Static>(both.content);
  EXPECT_EQ(static_handler.root, Template::literal("/srv/www"));
  EXPECT_EQ(static_handler.index, std::vector<Template>{Template::literal("index.htm")});
  EXPECT_FALSE(static_handler.alias || static_handler.autoindex);

  const auto& files = locations[1];
  // `gzip off` in the location overrides the http block's `on`, and the filter is then left out
  // altogether instead of being added in a disabled form.
  EXPECT_TRUE(files.body_filters.empty());
  // The location's alias replaces the inherited root, yet the index list still comes from the
  // server, since the two are inherited separately.
  EXPECT_EQ(
      std::get<ch::Static>(files.content),
      (ch::Static{Template::literal("/data/"), {Template::literal("index.htm")}, true, true}));
  EXPECT_EQ(files.max_ranges, 1u);

  // A location that inherits the table shares it; one with its own table has only that one,
  // and its own gzip_types starts the list afresh.
  EXPECT_EQ(both.types.get(), files.types.get());
  EXPECT_EQ(*both.types, (ir::TypeTable{{"html", "text/html"}, {"css", "text/css"}}));
  const auto& types = locations[2];
  EXPECT_EQ(*types.types, (ir::TypeTable{{"png", "image/png"}}));
  EXPECT_EQ(std::get<bf::Gzip>(types.body_filters.at(0)).types,
            std::vector<std::string>{"text/plain"});

  // The server's root location, from the server's settings alone.
  EXPECT_EQ(std::get<ch::Static>(locations[3].content).root, Template::literal("/srv/www"));
  EXPECT_FALSE(config.globals.server_tokens);
}

// What a request's extension finds in each location's lowered table: extensions in any case,
// an extension listed twice (the first listing answers), a later types block replacing an
// earlier one, inheritance, and a configuration lowered again with other types (a reload),
// which answers from its own tables while the first one's still answer as before.
TEST(StaticFileLocations, TypeTablesAnswerByExtension) {
  // In the http table html and txt are each listed under two types, so the case table can tell
  // whether the first listing or the last one answers.
  const std::string text_a =
      "http {\n"
      "  types { text/html html HTM; text/plain txt; text/x-again html TXT; }\n"
      "  default_type application/octet-stream;\n"
      "  root /srv;\n"
      "  server {\n"
      "    location /inherits { }\n"
      "    location /own { types { image/PNG png; } types { image/svg+xml SVG; } }\n"
      "    location /none { types { } default_type text/x-none; }\n"
      "  }\n"
      "}\n";
  // Both configurations are lowered before any lookup and stay alive together, so a table shared
  // or overwritten between them would give wrong answers for `a`.
  const ir::IrConfig a = lowered(text_a);
  const ir::IrConfig b = lowered(
      "http { types { text/css css; text/x-html html; } root /srv; server { location / { } } }\n");
  const auto& la = a.servers.at(0).locations;
  ASSERT_EQ(la.size(), 4u);
  const auto& lb = b.servers.at(0).locations;
  ASSERT_FALSE(lb.empty());
  struct Case {
    // The pointers refer into `a` and `b`, which outlive the table, and the views refer to string
    // literals.
    const ir::Location* location;
    std::string_view extension;
    std::optional<std::string_view> type;
  };
  // Worked through: TXT gives text/plain because that line stands before text/x-again. PNG finds
  // nothing in /own, where the second types block replaced the first. In /none even html finds
  // nothing, although a default_type is set: the lookup reports a miss and does not fall back to
  // it.
  const Case cases[] = {
      {&la[0], "html", "text/html"},   {&la[0], "HtM", "text/html"},
      {&la[0], "TXT", "text/plain"},   {&la[0], "png", std::nullopt},
      {&la[1], "PNG", std::nullopt},   {&la[1], "svg", "image/svg+xml"},
      {&la[1], "html", std::nullopt},  {&la[2], "html", std::nullopt},
      {&la[3], "html", "text/html"},  // the server's own location inherits the http table
      {&lb[0], "html", "text/x-html"}, {&lb[0], "CSS", "text/css"},
      {&lb[0], "txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.location->types->empty() ? "(empty) " : "") +
                 std::string(c.extension));
    EXPECT_EQ(c.location->types->find(c.extension), c.type);
  }
  EXPECT_EQ(*la[0].default_type, "application/octet-stream");
  EXPECT_EQ(*la[2].default_type, "text/x-none");
  EXPECT_EQ(la[0].types.get(), la[3].types.get());
}

}  // namespace
}  // namespace kiv::facade_conf::lower::static_files
