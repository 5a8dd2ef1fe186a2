#pragma once

// Validation of a finished configuration model: the cross-reference checks that the engine
// relies on and that no single lowering step can make on its own (listener indexes of servers,
// location identifiers, upstream references, variable slots of content-handler templates, named
// locations, default servers, HTTP/2 without TLS, and the model version).
//
// The daemon validates every model it loads (start-up, -t, reload) right after the front end
// has built it, and refuses a model whose report is not empty. Validation never changes the
// model and never stops at the first problem: the operator sees every one at once.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/ir/model.hpp"

namespace kiv::ir::validate {

// The model version this engine reads.
inline constexpr std::uint32_t ENGINE_VERSION = 1;

// One finding: where in the model (a path such as "servers[0].locations[2].proxy.uri") and
// what is wrong there.
struct ValidationError {
  std::string path;
  std::string message;

  // "{path}: {message}", without a line feed.
  std::string to_string() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Every finding of one validation, in the order the checks met them. Empty exactly when the
// model passed.
struct ValidationReport {
  std::vector<ValidationError> errors;

  // Appends one finding.
  void err(std::string path, std::string message);

  bool empty() const noexcept { return errors.empty(); }

  // Each finding's text followed by a line feed; the empty text for an empty report.
  std::string to_string() const;

  friend bool operator==(const ValidationReport&, const ValidationReport&) = default;
};

// Checks `config` and returns every finding; the model is only read.
ValidationReport validate(const IrConfig& config);

}  // namespace kiv::ir::validate

template <>
struct fmt::formatter<kiv::ir::validate::ValidationError> : fmt::formatter<std::string_view> {
  auto format(const kiv::ir::validate::ValidationError& error, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}: {}", error.path, error.message);
  }
};

template <>
struct fmt::formatter<kiv::ir::validate::ValidationReport> : fmt::formatter<std::string_view> {
  auto format(const kiv::ir::validate::ValidationReport& report, format_context& ctx) const {
    auto out = ctx.out();
    for (const auto& error : report.errors) out = fmt::format_to(out, "{}\n", error);
    return out;
  }
};
