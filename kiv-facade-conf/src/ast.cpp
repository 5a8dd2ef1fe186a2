/*
 * Turns the tokens of one file into a tree of directives by recursive descent. parse starts a
 * cursor at the first token, parse_directives loops over one nesting level, and parse_directive
 * reads a single directive and calls back into parse_directives for its block. All of them advance
 * the same `pos`, so where one stops the other goes on. Word texts are moved out of the tokens on
 * the way, so a token list serves for one parse only. The first fault ends the parse and no
 * partial tree is returned.
 */
#include "kiv/facade_conf/ast.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace kiv::facade_conf {

std::string ParseError::message() const {
  switch (kind) {
    case Kind::UnexpectedOpenBrace:
      // A doubled brace in a format string prints as a single one, so this reads: unexpected '{'
      // at byte 5.
      return fmt::format("unexpected '{{' at byte {}", offset);
    case Kind::UnexpectedCloseBrace:
      return fmt::format("unexpected '}}' at byte {}", offset);
    case Kind::UnexpectedSemicolon:
      return fmt::format("unexpected ';' at byte {}", offset);
    case Kind::UnclosedBlock:
      return fmt::format("unclosed block opened at byte {}", offset);
    case Kind::MissingTerminator:
      return fmt::format("directive at byte {} is missing ';' or '{{'", offset);
    case Kind::NestedTooDeep:
      return fmt::format(
          "block opened at byte {} nests deeper than {} levels, counting the blocks around the "
          "include of this file",
          offset, MAX_BLOCK_DEPTH);
  }
  return {};
}

namespace {

ParseError fail(ParseError::Kind kind, std::size_t offset) { return ParseError{kind, offset}; }

}  // namespace

// Depth starts at `outer_depth` instead of 0, so blocks around an include count toward the limit
// of the included file.
Expected<std::vector<Directive>, ParseError> parse(std::vector<Token> tokens, FileId file,
                                                   std::size_t outer_depth) {
  std::size_t pos = 0;
  return parse_directives(tokens, pos, outer_depth, false, 0, file, outer_depth);
}

Expected<std::vector<Directive>, ParseError> parse_directives(std::span<Token> tokens,
                                                              std::size_t& pos, std::size_t depth,
                                                              bool in_block, std::size_t block_open,
                                                              FileId file,
                                                              std::size_t outer_depth) {
  std::vector<Directive> out;
  while (pos < tokens.size()) {
    const Token& tok = tokens[pos];
    if (std::holds_alternative<Word>(tok.kind)) {
      // parse_directive consumes at least the name when it succeeds, so this loop moves forward on
      // every turn.
      out.push_back(KIV_TRY(parse_directive(tokens, pos, depth, file, outer_depth)));
    } else if (std::holds_alternative<OpenBrace>(tok.kind)) {
      return std::unexpected(fail(ParseError::Kind::UnexpectedOpenBrace, tok.span.start));
    } else if (std::holds_alternative<Semicolon>(tok.kind)) {
      return std::unexpected(fail(ParseError::Kind::UnexpectedSemicolon, tok.span.start));
    } else {
      if (!in_block) {
        return std::unexpected(fail(ParseError::Kind::UnexpectedCloseBrace, tok.span.start));
      }
      // The closing brace is consumed here, not by the caller; parse_directive relies on that when
      // it takes the block's end from the token before `pos`.
      ++pos;
      return out;
    }
  }
  // `block_open` is read only here, which is why the top-level call can pass 0 for it.
  if (in_block) return std::unexpected(fail(ParseError::Kind::UnclosedBlock, block_open));
  return out;
}

// The caller must have `pos` on a word. On success `pos` is left just past the ";" or the "}" that
// ends the directive.
Expected<Directive, ParseError> parse_directive(std::span<Token> tokens, std::size_t& pos,
                                                std::size_t depth, FileId file,
                                                std::size_t outer_depth) {
  auto* name = std::get_if<Word>(&tokens[pos].kind);
  assert(name != nullptr && "parse_directive starts at a word");
  Directive d;
  d.name = std::move(name->text);
  d.span.start = tokens[pos].span.start;
  d.file = file;
  ++pos;

  while (pos < tokens.size()) {
    auto* arg = std::get_if<Word>(&tokens[pos].kind);
    if (arg == nullptr) break;
    d.args.push_back(std::move(arg->text));
    ++pos;
  }
  if (pos == tokens.size()) {
    // The input ended after the name or its arguments, so the error points at the name, where the
    // directive began.
    return std::unexpected(fail(ParseError::Kind::MissingTerminator, d.span.start));
  }

  const Token& tok = tokens[pos];
  if (std::holds_alternative<Semicolon>(tok.kind)) {
    d.span.end = tok.span.end;
    ++pos;
    return d;
  }
  if (std::holds_alternative<CloseBrace>(tok.kind)) {
    return std::unexpected(fail(ParseError::Kind::UnexpectedCloseBrace, tok.span.start));
  }
  // An opening brace: the block's contents follow.
  const std::size_t open = tok.span.start;
  // The limit also bounds the recursion between the two parse functions, so deep input cannot
  // exhaust the stack.
  if (depth + 1 > MAX_BLOCK_DEPTH) {
    // Past the limit of the file itself the block reads as one that never closes; within it,
    // only the blocks around the file's include make it too deep.
    const bool own = depth + 1 - std::min(outer_depth, depth) > MAX_BLOCK_DEPTH;
    return std::unexpected(
        fail(own ? ParseError::Kind::UnclosedBlock : ParseError::Kind::NestedTooDeep, open));
  }
  ++pos;
  d.block = KIV_TRY(parse_directives(tokens, pos, depth + 1, true, open, file, outer_depth));
  // The "}" that closed the block is the token just consumed.
  d.span.end = tokens[pos - 1].span.end;
  return d;
}

}  // namespace kiv::facade_conf
