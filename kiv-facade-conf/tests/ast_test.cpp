/*
 * Checks the configuration parser by lexing short texts, parsing the tokens and comparing the
 * result with a compact rendering of the tree, with byte spans or with exact errors. Offsets count
 * bytes from the start of the text, so editing an input string means recounting the numbers beside
 * it. The last test probes the block nesting limit from both sides.
 */
#include "kiv/facade_conf/ast.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kiv/facade_conf/lexer.hpp"
#include "tree_text.hpp"

namespace kiv::facade_conf {
namespace {

// Inputs must lex without error, since only the parser's verdict is handed back to the tests.
Expected<std::vector<Directive>, ParseError> parse_text(std::string_view text, FileId file = 0) {
  auto tokens = lex(text);
  EXPECT_TRUE(tokens.has_value());
  return parse(std::move(tokens).value(), file);
}

using testing::show;

TEST(Parse, Trees) {
  struct Case {
    std::string text;
    std::string tree;
  };
  // In the rendering, braces after the parentheses mark a block even when it is empty, which is
  // how "a;" and "a {}" stay distinct.
  const Case cases[] = {
      {"", ""},
      {"# nothing\n\n", ""},
      {"a;", "a()"},
      {"a b \"c d\";", "a(b,c d)"},
      {"a { b; }", "a(){b()}"},
      {"a {}", "a(){}"},
      {"a x { b { c y; } d; } e;", "a(x){b(){c(y)} d()} e()"},
      {"\"\" x;", "(x)"},  // an empty quoted word may be a name
      {"a;b;c;", "a() b() c()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = parse_text(c.text);
    ASSERT_TRUE(tree.has_value()) << tree.error().message();
    EXPECT_EQ(show(*tree), c.tree);
  }
}

TEST(Parse, SpansAndFile) {
  //                      0         1         2
  //                      0123456789012345678901234
  auto tree = parse_text("  a 1;\nb {\n  c;\n}\n", 7);
  ASSERT_TRUE(tree.has_value());
  ASSERT_EQ(tree->size(), 2u);
  // Ends are exclusive: "a 1;" fills bytes 2 to 5, so its span ends at 6, just past the semicolon.
  EXPECT_EQ((*tree)[0].span, (Span{2, 6}));
  EXPECT_EQ((*tree)[1].span, (Span{7, 17}));  // through the closing "}"
  EXPECT_EQ((*(*tree)[1].block)[0].span, (Span{13, 15}));
  EXPECT_EQ((*tree)[0].file, 7u);
  // The file number has to reach directives inside blocks too, not just the top level.
  EXPECT_EQ((*(*tree)[1].block)[0].file, 7u);
}

TEST(Parse, Errors) {
  struct Case {
    std::string text;
    ParseError::Kind kind;
    std::size_t offset;
    std::string message;
  };
  using K = ParseError::Kind;
  // Stray tokens are reported where they stand, but a missing terminator points at the start of
  // its directive. In "o { a b" both the block and the directive are open, and the inner directive
  // is the one reported.
  const Case cases[] = {
      {"{", K::UnexpectedOpenBrace, 0, "unexpected '{' at byte 0"},
      {"a; ;", K::UnexpectedSemicolon, 3, "unexpected ';' at byte 3"},
      {"a {} ;", K::UnexpectedSemicolon, 5, "unexpected ';' at byte 5"},
      {"a;\n}", K::UnexpectedCloseBrace, 3, "unexpected '}' at byte 3"},
      {"a { b }", K::UnexpectedCloseBrace, 6, "unexpected '}' at byte 6"},
      {"a { { } }", K::UnexpectedOpenBrace, 4, "unexpected '{' at byte 4"},
      {"x;\na {\n b;", K::UnclosedBlock, 5, "unclosed block opened at byte 5"},
      {"a b", K::MissingTerminator, 0, "directive at byte 0 is missing ';' or '{'"},
      {"x; a", K::MissingTerminator, 3, "directive at byte 3 is missing ';' or '{'"},
      // The comment eats the ";": the next line's words become arguments of a.
      {"a#b;\nc", K::MissingTerminator, 0, "directive at byte 0 is missing ';' or '{'"},
      {"o { a b", K::MissingTerminator, 4, "directive at byte 4 is missing ';' or '{'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tree = parse_text(c.text);
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error(), (ParseError{c.kind, c.offset}));
    EXPECT_EQ(tree.error().message(), c.message);
  }
}

// Two levels give "a {a {x;}}".
std::string nested(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "a {";
  text += "x;";
  for (std::size_t i = 0; i < levels; ++i) text += '}';
  return text;
}

TEST(Parse, NestingLimit) {
  auto at_limit = parse_text(nested(MAX_BLOCK_DEPTH));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().message();
  std::size_t depth = 0;
  // Follows the first directive of each list downwards, counting one per block, until it reaches
  // "x", which has none.
  for (const auto* list = &*at_limit; !list->empty() && list->front().block; ++depth) {
    list = &*list->front().block;
  }
  EXPECT_EQ(depth, MAX_BLOCK_DEPTH);

  // The "{" that would open level 101 is reported, at its own offset (3 bytes per level).
  auto past = parse_text(nested(MAX_BLOCK_DEPTH + 1));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error(), (ParseError{ParseError::Kind::UnclosedBlock, 3 * MAX_BLOCK_DEPTH + 2}));
  EXPECT_EQ(past.error().message(), "unclosed block opened at byte 302");

  // Deep input far beyond the limit fails the same way instead of exhausting the stack.
  auto deep = parse_text(std::string(100000, '{'));
  ASSERT_FALSE(deep.has_value());
  // A bare "{" already fails for lack of a name, so the named variant below is the one that
  // reaches the depth limit.
  EXPECT_EQ(deep.error().kind, ParseError::Kind::UnexpectedOpenBrace);
  auto deep_named = parse_text(nested(100000));
  ASSERT_FALSE(deep_named.has_value());
  // Extra levels change nothing: the error still names byte 302.
  EXPECT_EQ(deep_named.error(), past.error());
}

}  // namespace
}  // namespace kiv::facade_conf
