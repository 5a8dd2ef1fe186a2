/*
 * Checks the names of built-in variables, the table that numbers variable names, and the templates
 * that refer to those numbers. `intern` and `declare` both return the existing slot of a known
 * name and add a slot for a new one; they differ in that `declare` may replace an unresolved kind.
 * Slots count up from 0 in the order in which names first arrive, and the literal slot numbers in
 * the tests depend on that order.
 */
#include "kiv/ir/var.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::ir::var {
namespace {

namespace vk = var_kind;
namespace tp = template_part;

TEST(Intrinsic, NamesAndAliasesRoundTrip) {
  // The cast relies on the enumerators being numbered from 0 without gaps.
  for (std::size_t i = 0; i < INTRINSIC_COUNT; ++i) {
    const auto which = static_cast<Intrinsic>(i);
    const std::string_view name = intrinsic_name(which);
    SCOPED_TRACE(name);
    EXPECT_EQ(intrinsic_from_name(name), which);
  }
  EXPECT_EQ(intrinsic_name(Intrinsic::Uri), "uri");
  EXPECT_EQ(intrinsic_name(Intrinsic::ProxyAddXForwardedFor), "proxy_add_x_forwarded_for");
  EXPECT_EQ(intrinsic_name(Intrinsic::KivVersion), "kiv_version");
  // Pins the number itself, so an enumerator inserted ahead of this one shows up here.
  EXPECT_EQ(static_cast<int>(Intrinsic::KivVersion), 37);
  // Aliases work in one direction: "document_uri" gives Uri, whose own name is "uri".
  EXPECT_EQ(intrinsic_from_name("document_uri"), Intrinsic::Uri);
  EXPECT_EQ(intrinsic_from_name("query_string"), Intrinsic::Args);
  EXPECT_EQ(intrinsic_from_name("URI"), std::nullopt);
  EXPECT_EQ(intrinsic_from_name(""), std::nullopt);
}

TEST(VarTable, InternKeepsFirstKindAndNumbersSlotsInOrder) {
  VarTable table;
  EXPECT_EQ(table.len(), 0u);
  EXPECT_EQ(table.intern("a", vk::Unresolved{}), VarRef{0});
  EXPECT_EQ(table.intern("b", vk::Http{"b"}), VarRef{1});
  // The name already has slot 0, so the new kind is dropped and the length stays 2.
  EXPECT_EQ(table.intern("a", vk::Set{}), VarRef{0});
  EXPECT_EQ(table.len(), 2u);
  EXPECT_EQ(table.kind(0), VarKind{vk::Unresolved{}});
  EXPECT_EQ(table.kind(1), VarKind{vk::Http{"b"}});
  // No case folding: a different spelling is a different slot.
  EXPECT_EQ(table.intern("A", vk::Unresolved{}), VarRef{2});
}

TEST(VarTable, DeclareResolvesOnlyUnresolvedSlots) {
  VarTable table;
  const VarRef early = *table.intern("later_set", vk::Unresolved{});
  const VarRef uri = *table.intern("uri", vk::Intrinsic{Intrinsic::Uri});
  // Declaring an unknown name adds it with the given kind, here in slot 2.
  const VarRef mapped = *table.declare("m", vk::Map{3});

  EXPECT_EQ(table.declare("later_set", vk::Set{}), early);
  EXPECT_EQ(table.kind(early), VarKind{vk::Set{}});
  // Once resolved, a second declaration does not change it.
  EXPECT_EQ(table.declare("later_set", vk::Map{0}), early);
  EXPECT_EQ(table.kind(early), VarKind{vk::Set{}});

  // The call succeeds although the kind is not taken, so a caller that needs to know has to read
  // `kind` afterwards.
  EXPECT_EQ(table.declare("uri", vk::Set{}), uri);
  EXPECT_EQ(table.kind(uri), VarKind{vk::Intrinsic{Intrinsic::Uri}});
  EXPECT_EQ(table.declare("m", vk::Set{}), mapped);
  EXPECT_EQ(table.kind(mapped), VarKind{vk::Map{3}});
  EXPECT_EQ(table.len(), 3u);
}

TEST(VarTable, EntriesInSlotOrder) {
  VarTable table;
  // The result converts to whether it holds a value, so slot 0 passes as well.
  ASSERT_TRUE(table.intern("uri", vk::Intrinsic{Intrinsic::Uri}));
  ASSERT_TRUE(table.intern("document_uri", vk::Intrinsic{Intrinsic::Uri}));
  ASSERT_TRUE(table.intern("x", vk::Unresolved{}));
  std::vector<std::string> seen;
  for (const auto entry : table.entries()) {
    // index() is the position of the alternative in VarKind, 0 for Intrinsic and 8 for Unresolved,
    // so reordering the alternatives changes the expected text.
    seen.push_back(fmt::format("{}:{}", entry.name, entry.kind.index()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"uri:0", "document_uri:0", "x:8"}));
  EXPECT_EQ(table.entries().size(), 3u);
}

// The slot number is 16 bits wide: the table must refuse a name it cannot number rather than
// hand out a wrapped slot that already belongs to another name.
TEST(VarTable, RefusesTheSlotPastTheLastVarRef) {
  VarTable table;
  for (std::size_t i = 0; i < MAX_VARS; ++i) {
    auto ref = table.intern(fmt::format("v{}", i), vk::Unresolved{});
    ASSERT_TRUE(ref.has_value()) << i;
    // ASSERT stops at the first wrong slot instead of reporting thousands of them.
    ASSERT_EQ(*ref, static_cast<VarRef>(i));
  }
  EXPECT_EQ(table.len(), MAX_VARS);

  auto refused = table.intern("one_more", vk::Set{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "too many distinct variable names (at most 65536)");
  EXPECT_FALSE(table.declare("one_more", vk::Set{}).has_value());
  EXPECT_EQ(table.len(), MAX_VARS);

  // Names already present still resolve, and declare still works on them.
  EXPECT_EQ(table.intern("v0", vk::Set{}), VarRef{0});
  // The last slot, 65535, was interned as unresolved, so this declaration takes effect even in a
  // full table.
  EXPECT_EQ(table.declare("v65535", vk::Set{}), VarRef{65535});
  EXPECT_EQ(table.kind(65535), VarKind{vk::Set{}});
}

TEST(Template, AsLiteral) {
  struct Case {
    const char* label;
    Template tmpl;
    std::optional<std::string_view> expected;
  };
  // No parts or a single literal count as literal text. Two literals do not, although neither
  // holds a variable: they are not joined. The "$" in "a$b" is plain text here.
  const Case cases[] = {
      {"no parts", Template{}, ""},
      {"literal of empty text", Template::literal(""), ""},
      {"one literal", Template::literal("a$b"), "a$b"},
      {"one var", Template({tp::Var{0}}), std::nullopt},
      {"two literals", Template({tp::Literal{"a"}, tp::Literal{"b"}}), std::nullopt},
      {"literal and var", Template({tp::Literal{"a"}, tp::Var{1}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.tmpl.as_literal(), c.expected);
  }
  // A literal keeps its one part even when its text is empty, unlike Template{}.
  EXPECT_EQ(Template::literal("").parts().size(), 1u);
}

TEST(Template, ReferencedVarsKeepsOrderAndRepeats) {
  const Template t({tp::Var{4}, tp::Literal{"-"}, tp::Var{4}, tp::Var{1}});
  // One entry per use, so slot 4 is listed twice and nothing is sorted.
  EXPECT_EQ(t.referenced_vars(), (std::vector<VarRef>{4, 4, 1}));
  EXPECT_TRUE(Template::literal("x").referenced_vars().empty());
}

}  // namespace
}  // namespace kiv::ir::var
