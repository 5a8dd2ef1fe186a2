// map blocks: their entries, the variables they read and declare, and their refusals.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kiv/facade_conf/lower/map.hpp"
#include "kiv/facade_conf/template.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::map {
namespace {

using testing::one_directive;
using testing::parse_text;
namespace vk = ir::var::var_kind;

// The slot of `name`, which the table must hold.
ir::VarRef slot(const ir::VarTable& vars, std::string_view name) {
  ir::VarRef ref = 0;
  for (const auto entry : vars.entries()) {
    if (entry.name == name) return ref;
    ++ref;
  }
  ADD_FAILURE() << "no variable " << name;
  return 0;
}

TEST(LowerMap, EveryKindOfEntry) {
  tree::Walk walk;
  const auto table = lower(walk, one_directive("map $http_host $backend {\n"
                                               "  .foo.bar a;\n"
                                               "  ~*^w b;\n"
                                               "  ~^api c;\n"
                                               "  plain d;\n"
                                               "  default e;\n"
                                               "  hostnames;\n"
                                               "  *.foo.bar f;\n"
                                               "  w.foo.* g;\n"
                                               "  Plain h extra words;\n"
                                               "  plain i;\n"
                                               "  .baz j;\n"
                                               "  default k;\n"
                                               "  ~^w l;\n"
                                               "}\n"));
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_TRUE(table->hostnames);
  EXPECT_EQ(table->default_value, "k");  // the later default wins
  // Keys with "*" are exact keys; keys are kept as written; a repeated key takes the later
  // value; only the first argument is the value.
  const decltype(table->exact) exact = {
      {"plain", "i"}, {"*.foo.bar", "f"}, {"w.foo.*", "g"}, {"Plain", "h"}};
  EXPECT_EQ(table->exact, exact);
  EXPECT_EQ(table->suffixes,
            (std::vector<std::pair<std::string, std::string>>{{".foo.bar", "a"}, {".baz", "j"}}));
  ASSERT_EQ(table->regex.size(), 3u);
  EXPECT_EQ(table->regex[0].first.source(), "^w");
  EXPECT_TRUE(table->regex[0].first.caseless());
  EXPECT_EQ(table->regex[0].second, "b");
  EXPECT_EQ(table->regex[1].first.source(), "^api");
  EXPECT_FALSE(table->regex[1].first.caseless());
  EXPECT_EQ(table->regex[1].second, "c");
  EXPECT_EQ(table->regex[2].second, "l");

  EXPECT_EQ(table->source, slot(walk.vars, "http_host"));
  EXPECT_EQ(walk.vars.kind(table->source), ir::VarKind(vk::Http{"host"}));
  EXPECT_EQ(walk.vars.kind(slot(walk.vars, "backend")), ir::VarKind(vk::Map{0}));
}

TEST(LowerMap, TargetCarriesThePositionTheTableTakes) {
  tree::Walk walk;
  // A reference made before the map resolves to it.
  ASSERT_TRUE(parse_template("$second", walk.vars).has_value());
  for (const char* text : {"map $uri $first { }", "map $first $second { default x; }"}) {
    auto table = lower(walk, one_directive(text));
    ASSERT_TRUE(table.has_value()) << table.error().message();
    walk.maps.push_back(std::move(*table));
  }
  EXPECT_EQ(walk.vars.kind(slot(walk.vars, "first")), ir::VarKind(vk::Map{0}));
  EXPECT_EQ(walk.vars.kind(slot(walk.vars, "second")), ir::VarKind(vk::Map{1}));
  // A map may read another map's variable.
  EXPECT_EQ(walk.maps[1].source, slot(walk.vars, "first"));
  // A built-in keeps its kind; the map is still made.
  const auto shadow = lower(walk, one_directive("map $host $uri { a b; }"));
  ASSERT_TRUE(shadow.has_value());
  EXPECT_EQ(walk.vars.kind(slot(walk.vars, "uri")),
            ir::VarKind(vk::Intrinsic{ir::var::Intrinsic::Uri}));
}

TEST(LowerMap, Refusals) {
  struct Case {
    std::string text;
    std::string error;  // as the loader prints it before placing it
    int entry = -1;     // the entry whose place the error takes; -1: the map's
  };
  const Case cases[] = {
      {"map $host $x { include extra.conf; }", "include: include inside map is not supported", 0},
      {"map $host x { }", "map: invalid value `x` for variable name"},
      {"map host $x { }", "map: invalid value `host` for variable name"},
      {"map $host $x;", "map: map requires a block"},
      {"map $host $x $y { }", "map: expected 2 arguments, got 3"},
      {"map $host { }", "map: expected 2 arguments, got 1"},
      {"map $host $x { default; }", "default: expected 1 arguments, got 0", 0},
      {"map $host $x { a b; key; }", "key: expected 1 arguments, got 0", 1},
      // The first faulty entry ends the map: the ones after it are not read.
      {"map $host $x { a b; ~(unclosed x; include y; }",
       "map: invalid regex: invalid Pcre regex `(unclosed`: PCRE2: error compiling pattern at "
       "offset 9: missing closing parenthesis",
       1},
      {"map $host $x { ~*[ x; }",
       "map: invalid regex: invalid Pcre regex `[`: PCRE2: error compiling pattern at offset 1: "
       "missing terminating ] for character class",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tree::Walk walk;
    const Directive d = one_directive(c.text);
    const auto got = lower(walk, d);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    const Span expected = c.entry < 0 ? d.span : d.block->at(c.entry).span;
    EXPECT_EQ(got.error().span.start, expected.start);
    EXPECT_EQ(got.error().span.end, expected.end);
  }
}

}  // namespace
}  // namespace kiv::facade_conf::lower::map
