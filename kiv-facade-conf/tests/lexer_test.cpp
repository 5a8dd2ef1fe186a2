#include "kiv/facade_conf/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::facade_conf {
namespace {

// A compact picture of a token list: words as their text in angle brackets, punctuation as is.
std::string show(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    if (const auto* w = std::get_if<Word>(&t.kind)) {
      out += '<' + w->text + '>';
    } else if (std::holds_alternative<OpenBrace>(t.kind)) {
      out += '{';
    } else if (std::holds_alternative<CloseBrace>(t.kind)) {
      out += '}';
    } else {
      out += ';';
    }
  }
  return out;
}

TEST(Lex, Words) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n # only a comment\n# another", ""},
      {"a b;", "<a> <b> ;"},
      {"a{b;}", "<a> { <b> ; }"},
      // A comment swallows the rest of its line, ";" included.
      {"a#b;\nc;", "<a> <c> ;"},
      {"\"a#b;{}\" x;", "<a#b;{}> <x> ;"},
      // Braces always end a bare word, even right after "$"; inside quotes they do not.
      {"$x${y}", "<$x$> { <y> }"},
      {"\"${y}\"", "<${y}>"},
      // Glued quoted words split after the closing quote; a quote inside a bare word is text.
      {"\"ab\"'cd'", "<ab> <cd>"},
      {"ab\"cd\"", "<ab\"cd\">"},
      {"\"\";", "<> ;"},
      {"'it\"s'", "<it\"s>"},
      {"\"line\nbreak\"", "<line\nbreak>"},
      // Vertical tab and form feed are word characters.
      {"a\vb\fc", "<a\vb\fc>"},
      // Escapes: quotes, backslash, n, r, t are read; anything else keeps its backslash.
      {R"("a\"b\'c\\d")", "<a\"b'c\\d>"},
      {R"(x\ny\rz\tw)", "<x\ny\rz\tw>"},
      {R"(\d+\.\$x)", R"(<\d+\.\$x>)"},
      {R"(a\;b\ c\{d)", R"(<a\;b\ c\{d>)"},
      {R"(\\)", R"(<\>)"},
      {R"(\x)", R"(<\x>)"},
      {"a\\", "<a\\>"},                // a backslash as the very last byte is kept
      {"\\\xC3\xA9", "<\\\xC3\xA9>"},  // an escaped multi-byte character stays whole
      {"caf\xC3\xA9 \xE2\x82\xAC;", "<caf\xC3\xA9> <\xE2\x82\xAC> ;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = lex(c.text);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
    EXPECT_EQ(show(*tokens), c.tokens);
  }
}

TEST(Lex, Spans) {
  auto tokens = lex("ab \"c d\"{;}\n  'x'y #z\nw");
  ASSERT_TRUE(tokens.has_value());
  const std::vector<Span> spans = {{0, 2},   {3, 8},   {8, 9},   {9, 10},
                                   {10, 11}, {14, 17}, {17, 18}, {22, 23}};
  ASSERT_EQ(tokens->size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*tokens)[i].span, spans[i]);
  }
}

TEST(Lex, UnterminatedQuote) {
  struct Case {
    std::string text;
    std::size_t offset;
  };
  const Case cases[] = {
      {"\"", 0},         {"\"abc", 0}, {"a 'b\\'", 2},  // the escaped quote does not close it
      {"a \"b\\", 2},                                   // nor does a trailing backslash
      {"ok; 'x\" y", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto tokens = lex(c.text);
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().offset, c.offset);
    EXPECT_EQ(tokens.error().message(),
              "unterminated quoted string starting at byte " + std::to_string(c.offset));
  }
}

TEST(Lex, MalformedUtf8NeverSwallowsDelimiters) {
  // A truncated lead byte before a delimiter or the end: the delimiter still counts and
  // nothing is read past the text.
  auto tokens = lex(std::string("a\xE2;\"\xF0\" \\\xC3"));
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(show(*tokens), "<a\xE2> ; <\xF0> <\\\xC3>");
}

TEST(NextCharBoundary, StepsWholeCharacters) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(next_char_boundary(text, 0), 1u);
  EXPECT_EQ(next_char_boundary(text, 1), 3u);
  EXPECT_EQ(next_char_boundary(text, 3), 6u);
  EXPECT_EQ(next_char_boundary(text, 6), 10u);
  EXPECT_EQ(next_char_boundary(text, 10), 10u);
  EXPECT_EQ(next_char_boundary(text, 99), 10u);
  // Truncated at the end, and a lead followed by a non-continuation byte.
  EXPECT_EQ(next_char_boundary("\xF0\x9F", 0), 2u);
  EXPECT_EQ(next_char_boundary("\xE2;x", 0), 1u);
}

TEST(PushEscape, Table) {
  struct Case {
    std::string ch;
    std::string appended;
  };
  const Case cases[] = {
      {"\"", "\""},
      {"'", "'"},
      {"\\", "\\"},
      {"n", "\n"},
      {"r", "\r"},
      {"t", "\t"},
      {"$", "\\$"},
      {"d", "\\d"},
      {" ", "\\ "},
      {"N", "\\N"},
      {"\xC3\xA9", "\\\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ch);
    std::string word = "w";
    push_escape(word, c.ch);
    EXPECT_EQ(word, "w" + c.appended);
  }
}

}  // namespace
}  // namespace kiv::facade_conf
