#include "kiv/facade_conf/lower/map.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/ir/pattern.hpp"

namespace kiv::facade_conf::lower::map {
namespace {

namespace ek = lower_error_kind;

// The name after the "$" of a map's variable argument.
Expected<std::string_view, LowerError> variable_name(const Directive& d, std::string_view arg) {
  if (!arg.starts_with('$')) {
    return std::unexpected(LowerError::invalid(d, std::string(arg), "variable name"));
  }
  return arg.substr(1);
}

// An error about one entry of the map, placed at that entry.
LowerError entry_error(const Directive& entry, std::string name, LowerErrorKind kind) {
  return LowerError(std::move(name), entry.span, std::move(kind), entry.file);
}

}  // namespace

Expected<ir::MapTable, LowerError> lower(tree::Walk& walk, const Directive& d) {
  if (d.args.size() != 2) return std::unexpected(LowerError::arity(d, "2", d.args.size()));
  if (!d.block) return std::unexpected(needs_block(d));

  const std::string_view source = KIV_TRY(variable_name(d, d.args[0]));
  const std::string_view target = KIV_TRY(variable_name(d, d.args[1]));
  // The target's kind carries the map's position in 16 bits; one more map could not be told
  // apart from an earlier one.
  if (walk.maps.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(LowerError::at(d, ek::Message{"too many map blocks"}));
  }

  ir::MapTable table;
  auto source_ref = walk.vars.intern(source, classify(source));
  if (!source_ref) {
    return std::unexpected(LowerError::at(d, ek::Message{source_ref.error().message()}));
  }
  table.source = *source_ref;
  // A name that already has a kind of its own (a built-in, a `set` variable, an earlier map's
  // target) keeps it.
  const auto position = static_cast<std::uint16_t>(walk.maps.size());
  auto declared = walk.vars.declare(target, ir::var::var_kind::Map{position});
  if (!declared) {
    return std::unexpected(LowerError::at(d, ek::Message{declared.error().message()}));
  }

  for (const Directive& entry : *d.block) {
    const std::string& key = entry.name;
    if (key == "hostnames") {
      table.hostnames = true;
      continue;
    }
    if (key == "include") {
      return std::unexpected(
          entry_error(entry, key, ek::Message{"include inside map is not supported"}));
    }
    // Further arguments and a block of the entry are not read.
    if (entry.args.empty()) return std::unexpected(entry_error(entry, key, ek::Arity{"1", 0}));
    const std::string& value = entry.args[0];
    if (key == "default") {
      table.default_value = value;
    } else if (key.starts_with('~')) {
      const bool caseless = key.starts_with("~*");
      auto pattern =
          ir::pattern::Pattern::config(std::string_view(key).substr(caseless ? 2 : 1), caseless);
      if (!pattern) {
        return std::unexpected(entry_error(entry, "map", ek::Regex{pattern.error().message()}));
      }
      table.regex.emplace_back(std::move(*pattern), value);
    } else if (key.starts_with('.')) {
      table.suffixes.emplace_back(key, value);
    } else {
      table.exact.insert_or_assign(key, value);  // a repeated key takes the later value
    }
  }
  return table;
}

}  // namespace kiv::facade_conf::lower::map
