/*
 * Tests the splitting of text with $name and ${name} into templates, and the sorting of variable
 * names into kinds. parse_template() yields literals and references, where a reference is a slot
 * in the VarTable that the caller passes in; a name new to the table is added with a kind taken
 * from the name. Templates read with one table share its slots, so tests that count slots begin
 * with an empty table.
 */
#include "kiv/facade_conf/template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::facade_conf {
namespace {

namespace vk = ir::var::var_kind;
namespace tp = ir::var::template_part;
using ir::Intrinsic;
using ir::VarKind;

// A readable form of a template: literals as written, variables as {name}.
std::string show(const ir::Template& t, const ir::VarTable& vars) {
  // A reference is the position of its name in entries(), so it indexes this list directly; at()
  // throws if the template belongs to a longer table.
  std::vector<std::string_view> names;
  for (const auto entry : vars.entries()) names.push_back(entry.name);
  std::string out;
  for (const auto& part : t.parts()) {
    if (const auto* lit = std::get_if<tp::Literal>(&part)) {
      out += "[" + lit->text + "]";
    } else {
      out += "{" + std::string(names.at(std::get<tp::Var>(part).ref)) + "}";
    }
  }
  return out;
}

// A "$" with no name after it stays text and joins the literal around it, so "100$%" is one part,
// and in "$$x" only the second "$" starts a reference. An unbraced name runs on as far as it can:
// "$12" is one name, not $1 and a 2. A braced name ends at the first "}", so "${a{b}}" names "a{b"
// and leaves a literal "}".
TEST(ParseTemplate, SplitsLiteralsAndReferences) {
  struct Case {
    const char* text;
    const char* parts;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "[abc]"},
      {"a$", "[a$]"},
      {"$", "[$]"},
      {"$ x", "[$ x]"},
      {"100$%", "[100$%]"},
      {"$$x", "[$]{x}"},
      {"a$\xc3\xa9", "[a$\xc3\xa9]"},
      {"/img/$1.png", "[/img/]{1}[.png]"},
      {"${host}x", "{host}[x]"},
      {"$hostx", "{hostx}"},
      {"$12", "{12}"},
      {"$a$a", "{a}{a}"},
      {"${a b}", "{a b}"},
      {"${a{b}}", "{a{b}[}]"},
      {"$http_X_Real_IP/$uri?$args", "{http_X_Real_IP}[/]{uri}[?]{args}"},
      {"x${y}$z-", "[x]{y}{z}[-]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ir::VarTable vars;
    auto t = parse_template(c.text, vars);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(show(*t, vars), c.parts);
  }
}

TEST(ParseTemplate, InternsWithClassifiedKindAndKeepsExistingKinds) {
  ir::VarTable vars;
  // Declared before the template is read, with a kind that the reference to it must not change.
  const ir::VarRef user = *vars.declare("user", vk::Set{});

  auto t = parse_template("/img/$1.png?u=$user&h=$http_X_Real_IP&n=$later", vars);
  ASSERT_TRUE(t.has_value());
  const auto refs = t->referenced_vars();
  // One reference for each of the four in the text, in the order written: 1, user, http_X_Real_IP,
  // later.
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(vars.kind(refs[0]), VarKind{vk::Capture{1}});
  EXPECT_EQ(refs[1], user);
  EXPECT_EQ(vars.kind(user), VarKind{vk::Set{}});
  EXPECT_EQ(vars.kind(refs[2]), VarKind{vk::Http{"x_real_ip"}});
  EXPECT_EQ(vars.kind(refs[3]), VarKind{vk::Unresolved{}});

  // A reference made before its `set` resolves when the `set` declares it.
  EXPECT_EQ(vars.declare("later", vk::Set{}), refs[3]);
  // Declaring a name that is still unresolved fills in its existing slot, so the references that
  // templates already hold stay valid.
  EXPECT_EQ(vars.kind(refs[3]), VarKind{vk::Set{}});

  // The same name in another template reuses the slot.
  auto again = parse_template("${later}", vars);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->referenced_vars(), std::vector<ir::VarRef>{refs[3]});
  EXPECT_EQ(vars.len(), 4u);
}

// as_literal() tells empty text from text with references: "" gives a present empty string,
// although its template has no parts, and "a$b" gives no value. The table ends with the one name
// b, since the other texts add none.
TEST(ParseTemplate, TextWithoutReferencesIsOneLiteral) {
  ir::VarTable vars;
  auto t = parse_template("100$% off", vars);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->as_literal(), "100$% off");
  EXPECT_EQ(parse_template("", vars)->as_literal(), "");
  EXPECT_TRUE(parse_template("", vars)->parts().empty());
  EXPECT_EQ(parse_template("a$b", vars)->as_literal(), std::nullopt);
  EXPECT_EQ(vars.len(), 1u);
}

// The offset is that of the "$" that opens the faulty reference, not of the place where the text
// ends: "ab${c" gives 2. In the last row the two-byte character takes bytes 0 and 1 and $x takes 2
// and 3, so the open reference begins at 4. "${" counts as unterminated, not as an empty name.
TEST(ParseTemplate, FaultyReferences) {
  struct Case {
    const char* text;
    TemplateError::Kind kind;
    std::size_t offset;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {"${}", TemplateError::Kind::EmptyName, 0, "empty variable name at byte 0", "EmptyName(0)"},
      {"ab${}cd}", TemplateError::Kind::EmptyName, 2, "empty variable name at byte 2",
       "EmptyName(2)"},
      {"ab${c", TemplateError::Kind::UnterminatedBrace, 2, "unterminated ${...} starting at byte 2",
       "UnterminatedBrace(2)"},
      {"${", TemplateError::Kind::UnterminatedBrace, 0, "unterminated ${...} starting at byte 0",
       "UnterminatedBrace(0)"},
      // The offset counts bytes, not characters: "é" is two bytes.
      {"\xc3\xa9$x${", TemplateError::Kind::UnterminatedBrace, 4,
       "unterminated ${...} starting at byte 4", "UnterminatedBrace(4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ir::VarTable vars;
    auto t = parse_template(c.text, vars);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), c.kind);
    EXPECT_EQ(t.error().offset(), c.offset);
    EXPECT_EQ(t.error().message(), c.message);
    EXPECT_EQ(t.error().debug(), c.debug);
  }
}

TEST(ParseTemplate, RefusesANameWhenTheTableIsFull) {
  ir::VarTable vars;
  // Fills the table to its limit with the names v0 to v65535.
  for (std::size_t i = 0; i < ir::var::MAX_VARS; ++i) {
    ASSERT_TRUE(vars.intern("v" + std::to_string(i), vk::Set{}).has_value());
  }
  // Known names still read; a new one is refused at its own "$".
  ASSERT_TRUE(parse_template("$v0${v65535}", vars).has_value());
  // $v1 takes bytes 0 to 2 and "-" byte 3, so the refused reference begins at 4. The refusal must
  // leave the table at its full size.
  auto t = parse_template("$v1-$new", vars);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), TemplateError::Kind::TooManyVariables);
  EXPECT_EQ(t.error().offset(), 4u);
  EXPECT_EQ(t.error().message(), "too many distinct variable names (at most 65536) at byte 4");
  EXPECT_EQ(vars.len(), ir::var::MAX_VARS);
}

// classify() works from the name alone, without a table. A prefix counts only with its underscore:
// "cookie_" is a cookie with an empty name, while "cookie" is unresolved. Built-in names must
// match in full, so neither "hos" nor "hostx" is taken for "host".
TEST(Classify, EveryFamilyAliasAndSpecialName) {
  struct Case {
    const char* name;
    VarKind kind;
  };
  const Case cases[] = {
      // Built-ins, both aliases, and the case-sensitivity of names.
      {"uri", vk::Intrinsic{Intrinsic::Uri}},
      {"document_uri", vk::Intrinsic{Intrinsic::Uri}},
      {"args", vk::Intrinsic{Intrinsic::Args}},
      {"query_string", vk::Intrinsic{Intrinsic::Args}},
      {"host", vk::Intrinsic{Intrinsic::Host}},
      {"msec", vk::Intrinsic{Intrinsic::Msec}},
      {"https", vk::Intrinsic{Intrinsic::Https}},
      {"status", vk::Intrinsic{Intrinsic::Status}},
      {"request_uri", vk::Intrinsic{Intrinsic::RequestUri}},
      {"proxy_add_x_forwarded_for", vk::Intrinsic{Intrinsic::ProxyAddXForwardedFor}},
      {"kiv_version", vk::Intrinsic{Intrinsic::KivVersion}},
      {"Host", vk::Unresolved{}},
      {"URI", vk::Unresolved{}},
      // Request headers: lower-cased, underscores kept; two special names.
      {"http_X_Real_IP", vk::Http{"x_real_ip"}},
      {"http_", vk::Http{""}},
      {"content_type", vk::Http{"content-type"}},
      {"content_length", vk::Http{"content-length"}},
      // Response headers: lower-cased, "-" for "_".
      {"sent_http_x_cache", vk::SentHttp{"x-cache"}},
      {"sent_http_Content_Type", vk::SentHttp{"content-type"}},
      {"sent_http_", vk::SentHttp{""}},
      {"sent_http", vk::Unresolved{}},
      // Arguments and cookies: exactly as written.
      {"arg_", vk::Arg{""}},
      {"arg_Page", vk::Arg{"Page"}},
      {"ar", vk::Unresolved{}},
      {"cookie_", vk::Cookie{""}},
      {"cookie_SID", vk::Cookie{"SID"}},
      {"cookie", vk::Unresolved{}},
      // Captures are single digits 1 to 9.
      {"1", vk::Capture{1}},
      {"9", vk::Capture{9}},
      {"0", vk::Unresolved{}},
      {"12", vk::Unresolved{}},
      {"x", vk::Unresolved{}},
      // Everything else waits for `set` or `map`.
      {"", vk::Unresolved{}},
      {"ur", vk::Unresolved{}},
      {"hos", vk::Unresolved{}},
      {"hostx", vk::Unresolved{}},
      {"my_var", vk::Unresolved{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.name), c.kind);
  }
}

}  // namespace
}  // namespace kiv::facade_conf
