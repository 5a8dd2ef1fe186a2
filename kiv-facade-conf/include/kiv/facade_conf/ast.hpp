#pragma once

// Groups the tokens of one file into a tree of directives: a name, its arguments and an
// optional block of children. No directive name means anything here; `include` is spliced in
// afterwards and every other name is interpreted when the tree is lowered.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/lexer.hpp"

namespace kiv::facade_conf {

// Position of a file in the table of sources read for one configuration (0 is the main
// file). A directive's span is only meaningful together with the file it came from.
using FileId = std::uint32_t;

// Blocks may nest this many levels below the top level of one file, and no deeper when the
// blocks around the `include` of a file are counted too: every walk over the expanded tree
// may then recurse by blocks without exhausting a thread's stack.
inline constexpr std::size_t MAX_BLOCK_DEPTH = 100;

struct Directive {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::vector<Directive>> block;
  // From the start of the name to the end of the ";" or of the "}" closing the block.
  Span span;
  FileId file = 0;

  bool operator==(const Directive&) const = default;
};

struct ParseError {
  enum class Kind {
    UnexpectedOpenBrace,
    UnexpectedCloseBrace,
    UnexpectedSemicolon,
    UnclosedBlock,
    MissingTerminator,
    // A block within the limit of its own file that stands too deep with the blocks around
    // the include of that file.
    NestedTooDeep,
  };

  Kind kind = Kind::UnexpectedOpenBrace;
  std::size_t offset = 0;

  std::string message() const;
  bool operator==(const ParseError&) const = default;
};

// Parses the tokens of one file; the words are moved out of `tokens`. Every directive is
// tagged with `file`. `outer_depth` is the number of blocks around the place the directives go
// to (those around the `include` of an included file); they count against the nesting limit
// together with the file's own blocks.
Expected<std::vector<Directive>, ParseError> parse(std::vector<Token> tokens, FileId file = 0,
                                                   std::size_t outer_depth = 0);

// Reads directives from `pos` (advanced in place) until the tokens end or, when `in_block`,
// until the "}" that closes the block opened at byte `block_open`. `depth` counts the blocks
// around them, the `outer_depth` blocks outside the file included.
Expected<std::vector<Directive>, ParseError> parse_directives(std::span<Token> tokens,
                                                              std::size_t& pos, std::size_t depth,
                                                              bool in_block, std::size_t block_open,
                                                              FileId file = 0,
                                                              std::size_t outer_depth = 0);

// Reads one directive whose name is the word at `pos`.
Expected<Directive, ParseError> parse_directive(std::span<Token> tokens, std::size_t& pos,
                                                std::size_t depth, FileId file = 0,
                                                std::size_t outer_depth = 0);

}  // namespace kiv::facade_conf
