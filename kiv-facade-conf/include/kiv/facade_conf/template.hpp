#pragma once

// Reading configured strings that may name variables: `parse_template` turns the text of a
// directive argument into a `Template` of the model and interns every name it references in
// the configuration's `VarTable`; `classify` decides what kind of variable a name denotes.
// Both run while a configuration is lowered, never per request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf {

// A faulty variable reference; `offset` is the byte offset, within the argument text, of the
// "$" that starts it.
class TemplateError {
 public:
  enum class Kind : std::uint8_t {
    EmptyName,          // "${}"
    UnterminatedBrace,  // "${" without a closing "}"
    // The reference would need a new slot in a table that already holds the most slots a
    // variable number can name.
    TooManyVariables,
  };

  TemplateError(Kind kind, std::size_t offset) : kind_(kind), offset_(offset) {}

  Kind kind() const noexcept { return kind_; }
  std::size_t offset() const noexcept { return offset_; }

  std::string message() const;
  // The kind's name and the offset, as "EmptyName(0)".
  std::string debug() const;

  friend bool operator==(const TemplateError&, const TemplateError&) = default;

 private:
  Kind kind_;
  std::size_t offset_;
};

// Reads `text` (an argument after the lexer removed quotes and escapes) into a template whose
// parts alternate between non-empty literals and variable slots: "$name" (ASCII letters,
// digits and "_"), "${any text}", and "$" before anything else or at the end as a literal
// "$". Every referenced name is interned in `vars` with the kind `classify` gives it; an
// existing name keeps its kind. Stops at the first faulty reference; names interned before it
// stay in the table.
Expected<ir::Template, TemplateError> parse_template(std::string_view text, ir::VarTable& vars);

// The kind of variable `name` denotes, decided on its exact bytes: a built-in (or alias), a
// header, response-header, argument or cookie family member, a capture "1" to "9", or
// `Unresolved` for anything else (user variables until `set` or `map` declares them).
ir::VarKind classify(std::string_view name);

}  // namespace kiv::facade_conf
