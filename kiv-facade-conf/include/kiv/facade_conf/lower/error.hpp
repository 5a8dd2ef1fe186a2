#pragma once

// The errors of lowering a directive tree into the configuration model. Lowering never stops
// at a bad directive: each problem becomes one `LowerError` and the walk goes on, so that one
// run reports every problem of a configuration. The loader places each error at the file,
// line and column of its directive afterwards.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"

namespace kiv::facade_conf::lower {

// The alternatives of `LowerErrorKind`: what is wrong, with the texts its message shows.
namespace lower_error_kind {

// The directive has the wrong number of arguments; `expected` is a text such as "1",
// "1 or 2" or "1+".
struct Arity {
  std::string expected;
  std::size_t got = 0;
  friend bool operator==(const Arity&, const Arity&) = default;
};
// A value that does not read; `what` names what was expected.
struct Invalid {
  std::string value;
  std::string what;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct UnknownFlag {
  std::string flag;
  friend bool operator==(const UnknownFlag&, const UnknownFlag&) = default;
};
// A regular expression that does not compile, with the compiler's message.
struct Regex {
  std::string message;
  friend bool operator==(const Regex&, const Regex&) = default;
};
// Any other refusal, with its whole text.
struct Message {
  std::string message;
  friend bool operator==(const Message&, const Message&) = default;
};
// A variable that templates reference but that nothing defines.
struct UnknownVariable {
  std::string name;
  friend bool operator==(const UnknownVariable&, const UnknownVariable&) = default;
};

}  // namespace lower_error_kind

using LowerErrorKind = std::variant<lower_error_kind::Arity, lower_error_kind::Invalid,
                                    lower_error_kind::UnknownFlag, lower_error_kind::Regex,
                                    lower_error_kind::Message, lower_error_kind::UnknownVariable>;

// The message of a kind alone, without directive or location.
std::string kind_message(const LowerErrorKind& kind);

// One problem found while lowering.
struct LowerError {
  // The directive the error is about; empty for errors that belong to no directive.
  std::string directive;
  // "{path}:{line}:{column}", filled in by the loader when it can place the directive.
  std::optional<std::string> location;
  LowerErrorKind kind;
  // The directive's bytes in the file it came from; 0 and 0 when there is no directive.
  Span span;
  // The file `span` counts in: an error in an included file is placed in that file, never at
  // whatever the main file holds at the same offset.
  FileId file = 0;

  LowerError(std::string directive, Span span, LowerErrorKind kind, FileId file = 0);

  // An error about directive `d`, with its name, span and file.
  static LowerError at(const Directive& d, LowerErrorKind kind);
  // "expected {expected} arguments, got {got}" about `d`.
  static LowerError arity(const Directive& d, std::string expected, std::size_t got);
  // "invalid value `{value}` for {what}" about `d`.
  static LowerError invalid(const Directive& d, std::string value, std::string what);

  // The one-line display: location, directive and message, each part only when known,
  // joined by ": ".
  std::string message() const;

  friend bool operator==(const LowerError&, const LowerError&) = default;
};

// Something lowering noticed that does not fail the load (a server name that suggests a missing
// ";" above it). Placed like an error, so that the operator sees where it is.
struct LowerWarning {
  std::string directive;
  // "{path}:{line}:{column}", filled in by the loader when it can place the directive.
  std::optional<std::string> location;
  std::string text;
  Span span;
  FileId file = 0;

  // A warning about directive `d`, with its name, span and file.
  LowerWarning(const Directive& d, std::string warning);

  // The one-line display, as for an error: location, directive and text, each part only when
  // known, joined by ": ".
  std::string message() const;

  friend bool operator==(const LowerWarning&, const LowerWarning&) = default;
};

}  // namespace kiv::facade_conf::lower
