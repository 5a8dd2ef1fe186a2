/*
 * Splits configuration text into words, braces and semicolons in one forward pass, dropping white
 * space and comments. Word tokens carry the text after quotes and escapes are resolved, while
 * their spans give byte offsets in the original input, so the two lengths can differ. Escapes go
 * through next_char_boundary, which finds the whole character after the backslash, and
 * push_escape, which appends its meaning. An unclosed quote is the one input that lex refuses.
 */
#include "kiv/facade_conf/lexer.hpp"

#include <fmt/format.h>

namespace kiv::facade_conf {

namespace {

constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The eight bytes that end a bare word without being part of it.
constexpr bool ends_bare_word(char c) noexcept {
  return is_space(c) || c == '#' || c == ';' || c == '{' || c == '}';
}

constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace

std::string LexError::message() const {
  return fmt::format("unterminated quoted string starting at byte {}", offset);
}

// Returns an offset past `offset` whenever that lies inside the text, so callers that loop on it
// always advance. A stray continuation byte or an impossible lead byte counts as one character of
// one byte.
std::size_t next_char_boundary(std::string_view text, std::size_t offset) noexcept {
  if (offset >= text.size()) return text.size();
  const auto lead = static_cast<unsigned char>(text[offset]);
  std::size_t len = 1;
  if (lead >= 0xF0 && lead <= 0xF7) {
    len = 4;
  } else if (lead >= 0xE0) {
    len = (lead <= 0xEF) ? 3 : 1;
  } else if (lead >= 0xC0) {
    len = 2;
  }
  // Stop at the first byte that is not a continuation, so that malformed input can never make
  // one "character" swallow a delimiter or run past the end.
  std::size_t end = offset + 1;
  while (end < offset + len && end < text.size() &&
         is_continuation(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  return end;
}

void push_escape(std::string& word, std::string_view ch) {
  if (ch.size() == 1) {
    switch (ch[0]) {
      case '"':
      case '\'':
      case '\\':
        word.push_back(ch[0]);
        return;
      case 'n':
        word.push_back('\n');
        return;
      case 'r':
        word.push_back('\r');
        return;
      case 't':
        word.push_back('\t');
        return;
      default:
        break;
    }
  }
  // An unknown escape keeps its backslash: `\d` stays `\d` and `\$` stays `\$`, so regular
  // expressions come through unchanged.
  word.push_back('\\');
  word.append(ch);
}

Expected<std::vector<Token>, LexError> lex(std::string_view text) {
  std::vector<Token> tokens;
  tokens.reserve(text.size() / 8 + 4);
  const std::size_t n = text.size();
  std::size_t i = 0;

  while (i < n) {
    const char c = text[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '#') {
      const auto lf = text.find('\n', i);
      // Stops on the line feed, not after it; the white space branch skips it on the next turn.
      i = (lf == std::string_view::npos) ? n : lf;
      continue;
    }
    if (c == '{') {
      tokens.push_back({OpenBrace{}, {i, i + 1}});
      ++i;
      continue;
    }
    if (c == '}') {
      tokens.push_back({CloseBrace{}, {i, i + 1}});
      ++i;
      continue;
    }
    if (c == ';') {
      tokens.push_back({Semicolon{}, {i, i + 1}});
      ++i;
      continue;
    }

    // A word. Plain runs between escapes are appended at once; every delimiter is ASCII,
    // so a run never ends inside a multi-byte character.
    std::string word;
    // Taken before the opening quote is skipped, so the span of a quoted word includes both
    // quotes.
    const std::size_t start = i;
    if (c == '"' || c == '\'') {
      const char quote = c;
      std::size_t run = ++i;
      bool closed = false;
      while (i < n) {
        const char b = text[i];
        // A backslash that is the last byte has nothing to escape: it stays as text in a bare
        // word, and inside quotes the word ends up unterminated.
        if (b == '\\' && i + 1 < n) {
          word.append(text.substr(run, i - run));
          const std::size_t after = next_char_boundary(text, i + 1);
          push_escape(word, text.substr(i + 1, after - (i + 1)));
          // `run` marks the first byte not yet copied. For `a\tb` the "a" is flushed, a tab is
          // added, and both positions move to "b".
          i = run = after;
        } else if (b == quote) {
          word.append(text.substr(run, i - run));
          ++i;
          closed = true;
          break;
        } else {
          ++i;
        }
      }
      if (!closed) return std::unexpected(LexError{LexError::Kind::UnterminatedQuote, start});
    } else {
      std::size_t run = i;
      // Quotes do not end a bare word, so `a"b"` is one word with its quotes kept, while `"a"b`
      // gives two words, since a closing quote ends a word without a space.
      while (i < n && !ends_bare_word(text[i])) {
        if (text[i] == '\\' && i + 1 < n) {
          word.append(text.substr(run, i - run));
          const std::size_t after = next_char_boundary(text, i + 1);
          push_escape(word, text.substr(i + 1, after - (i + 1)));
          // Jumping past the escaped character keeps a delimiter in the word: `a\;b` is one word,
          // with the backslash still in it.
          i = run = after;
        } else {
          ++i;
        }
      }
      word.append(text.substr(run, i - run));
    }
    // An empty pair of quotes still yields a word with empty text, so it counts as an argument.
    tokens.push_back({Word{std::move(word)}, {start, i}});
  }
  return tokens;
}

}  // namespace kiv::facade_conf
