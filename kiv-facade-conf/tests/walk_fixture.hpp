#pragma once

// Lowering walks over configuration text, for tests that look at what a block's settings or a
// whole configuration become.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/resolver/system.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::testing {

// The settings of a block at `level` holding `text`, started from `parent`, with the block's
// directives applied in order as the walk of such a block applies them. Errors stay in `walk`.
inline lower::tree::Inherited block_settings(lower::tree::Walk& walk,
                                             const lower::tree::Inherited& parent,
                                             std::string_view text, lower::tree::BlockLevel level) {
  const auto block = parse_text(text);
  lower::tree::Inherited settings = lower::tree::Inherited::child(parent, block);
  for (const Directive& d : block) walk.apply_common(d, settings, level);
  return settings;
}

// The same for a block under the root settings, by default a location.
inline lower::tree::Inherited block_settings(
    lower::tree::Walk& walk, std::string_view text,
    lower::tree::BlockLevel level = lower::tree::BlockLevel::Location) {
  return block_settings(walk, lower::tree::Inherited::root(), text, level);
}

// The model of the configuration `text`, which must lower without error.
inline ir::IrConfig lowered(std::string_view text,
                            resolver::HostLookup& lookup = resolver::no_lookup()) {
  auto config = lower::tree::lower_config(parse_text(text), lookup);
  if (!config) {
    ADD_FAILURE() << "errors: " << ::testing::PrintToString(lines(config.error()));
    return {};
  }
  return std::move(*config);
}

// The error lines of the configuration `text`, which must fail to lower.
inline std::vector<std::string> refused(std::string_view text,
                                        resolver::HostLookup& lookup = resolver::no_lookup()) {
  auto config = lower::tree::lower_config(parse_text(text), lookup);
  if (config) {
    ADD_FAILURE() << "lowered without error";
    return {};
  }
  return lines(config.error());
}

// The error lines of an http block with one server whose location "/" holds `body`.
inline std::vector<std::string> location_errors(std::string_view body) {
  lower::tree::Walk walk;
  walk.http(parse_text("server { location / { " + std::string(body) + " } }"));
  return lines(walk.errors);
}

}  // namespace kiv::facade_conf::testing
