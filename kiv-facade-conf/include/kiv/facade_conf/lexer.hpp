#pragma once

// Cuts the text of one configuration file into words, braces and semicolons. The lexer knows no
// directive names; every offset it reports is a byte offset into the text it was given.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"

namespace kiv::facade_conf {

// Byte range [start, end) in the text of the file a token or directive came from.
struct Span {
  std::size_t start = 0;
  std::size_t end = 0;

  bool operator==(const Span&) const = default;
};

// A word after quote and escape processing. Quoted and bare words are indistinguishable on
// purpose: later stages must not give `"on"` and `on` different meanings.
struct Word {
  std::string text;

  bool operator==(const Word&) const = default;
};
struct OpenBrace {
  bool operator==(const OpenBrace&) const = default;
};
struct CloseBrace {
  bool operator==(const CloseBrace&) const = default;
};
struct Semicolon {
  bool operator==(const Semicolon&) const = default;
};

using TokenKind = std::variant<Word, OpenBrace, CloseBrace, Semicolon>;

struct Token {
  TokenKind kind;
  Span span;

  bool operator==(const Token&) const = default;
};

struct LexError {
  enum class Kind { UnterminatedQuote };

  Kind kind = Kind::UnterminatedQuote;
  std::size_t offset = 0;  // of the opening quote

  std::string message() const;
  bool operator==(const LexError&) const = default;
};

// Lexes a whole file. The text is expected to be UTF-8, but any byte sequence is handled
// safely: a malformed sequence is copied through byte by byte.
Expected<std::vector<Token>, LexError> lex(std::string_view text);

// Appends the meaning of the escape `\` + `ch` to `word`; `ch` is one whole UTF-8 character.
// Only quotes, backslash, n, r and t are escapes; anything else keeps its backslash so that
// regular-expression escapes and `\$` reach later stages unchanged.
void push_escape(std::string& word, std::string_view ch);

// The offset just past the UTF-8 character that starts at `offset` (the text length when
// `offset` is at or past the end). Never runs past the end, even on malformed input.
std::size_t next_char_boundary(std::string_view text, std::size_t offset) noexcept;

}  // namespace kiv::facade_conf
