/*
 * Small shared checks on one parsed directive: looking up its name, reading its arguments, and
 * building the errors about its block. They keep no state and record nothing; a failed check hands
 * its LowerError back to the caller.
 */
#include "kiv/facade_conf/lower/claim.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace kiv::facade_conf::lower {

bool listed(std::span<const std::string_view> names, std::string_view name) noexcept {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_directive(std::span<const Directive> block, std::string_view name) noexcept {
  return std::any_of(block.begin(), block.end(),
                     [name](const Directive& d) { return d.name == name; });
}

// The view points into d.args, so it must not outlive the directive.
Expected<std::string_view, LowerError> one_argument(const Directive& d) {
  if (d.args.size() != 1) return std::unexpected(LowerError::arity(d, "1", d.args.size()));
  return d.args[0];
}

// A missing argument reads as empty text, so first_on_off reports an invalid value, not a wrong
// count; further arguments go unread.
std::string_view first_argument(const Directive& d) noexcept {
  return d.args.empty() ? std::string_view() : std::string_view(d.args[0]);
}

std::optional<bool> parse_on_off(std::string_view text) noexcept {
  if (text == "on") return true;
  if (text == "off") return false;
  return std::nullopt;
}

Expected<bool, LowerError> first_on_off(const Directive& d, std::string_view what) {
  const std::string_view value = first_argument(d);
  // This tests whether the word was recognised, not its value, so "off" returns false instead of
  // an error.
  if (const auto on = parse_on_off(value)) return *on;
  return std::unexpected(LowerError::invalid(d, std::string(value), std::string(what)));
}

LowerError no_block(const Directive& d) {
  return LowerError::at(d,
                        lower_error_kind::Message{fmt::format("{} does not take a block", d.name)});
}

LowerError needs_block(const Directive& d) {
  return LowerError::at(d, lower_error_kind::Message{fmt::format("{} requires a block", d.name)});
}

}  // namespace kiv::facade_conf::lower
