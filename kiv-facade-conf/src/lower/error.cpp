/*
 * Builds the errors and warnings about a directive and renders them as text. The arity and invalid
 * factories go through at(), which takes the name, span and file from the directive. An error
 * keeps its kind as structured data until message() has kind_message() word it and display() add
 * the prefixes.
 */
#include "kiv/facade_conf/lower/error.hpp"

#include <fmt/format.h>

#include <utility>

#include "kiv/common/overloaded.hpp"

namespace kiv::facade_conf::lower {

namespace ek = lower_error_kind;

// Each alternative of the variant needs a handler here; a kind added without one does not compile.
std::string kind_message(const LowerErrorKind& kind) {
  return std::visit(
      overloaded{
          [](const ek::Arity& e) {
            return fmt::format("expected {} arguments, got {}", e.expected, e.got);
          },
          [](const ek::Invalid& e) {
            return fmt::format("invalid value `{}` for {}", e.value, e.what);
          },
          [](const ek::UnknownFlag& e) { return fmt::format("unknown flag `{}`", e.flag); },
          [](const ek::Regex& e) { return fmt::format("invalid regex: {}", e.message); },
          [](const ek::Message& e) { return e.message; },
          [](const ek::UnknownVariable& e) {
            return fmt::format("unknown \"{}\" variable", e.name);
          },
      },
      kind);
}

LowerError::LowerError(std::string directive_name, Span directive_span, LowerErrorKind error_kind,
                       FileId source)
    : directive(std::move(directive_name)),
      kind(std::move(error_kind)),
      span(directive_span),
      file(source) {}

LowerError LowerError::at(const Directive& d, LowerErrorKind kind) {
  return LowerError(d.name, d.span, std::move(kind), d.file);
}

// The expected count is text so that it can state a range: error_page with one argument gives
// "expected at least 2 arguments, got 1".
LowerError LowerError::arity(const Directive& d, std::string expected, std::size_t got) {
  return at(d, ek::Arity{std::move(expected), got});
}

LowerError LowerError::invalid(const Directive& d, std::string value, std::string what) {
  return at(d, ek::Invalid{std::move(value), std::move(what)});
}

namespace {

// An absent part takes its separator with it. Without a location, fastcgi_index given "/x" reads
// "fastcgi_index: invalid value `/x` for fastcgi_index (should not start with /)".
std::string display(const std::optional<std::string>& location, std::string_view directive,
                    std::string text) {
  if (location && !directive.empty()) return fmt::format("{}: {}: {}", *location, directive, text);
  if (location) return fmt::format("{}: {}", *location, text);
  if (!directive.empty()) return fmt::format("{}: {}", directive, text);
  return text;
}

}  // namespace

// Formatted anew on each call, so the text reflects the location held at that moment.
std::string LowerError::message() const { return display(location, directive, kind_message(kind)); }

LowerWarning::LowerWarning(const Directive& d, std::string warning)
    : directive(d.name), text(std::move(warning)), span(d.span), file(d.file) {}

std::string LowerWarning::message() const { return display(location, directive, text); }

}  // namespace kiv::facade_conf::lower
