#pragma once

// The configuration step of start-up: load the configuration named on the command line and
// validate it, as one step with one failure message.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {

// A loaded and validated configuration: what the steps after the load read.
struct LoadedConfig {
  std::shared_ptr<const kiv::ir::IrConfig> model;  // never null
};

// The failure of the configuration step: the whole text to print on standard error (one or
// more lines, each ending in a line feed), after which the process ends with status 1.
struct LoadFailure {
  std::string text;

  const std::string& message() const { return text; }
};

// Reads and lowers the configuration at `conf_path` (used exactly as the command line gives
// it). The error is the front end's own text, one line per problem, without a final line
// feed. Start-up and every reload load through here.
kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load(
    std::string_view conf_path);

// The validation report of a loaded model: one "{element path}: {message}" line per error,
// each ending in a line feed; empty when the model is valid.
std::string validation_report(const kiv::ir::IrConfig& model);

// Loads the configuration at `conf_path` and validates the model. `loaded`, when given, sees
// the model once it has loaded and before it is validated, where its load warnings belong. The
// failure text is led by the configuration path.
kiv::Expected<LoadedConfig, LoadFailure> load_validated(
    std::string_view conf_path,
    const std::function<void(const kiv::ir::IrConfig&)>& loaded = nullptr);

}  // namespace kivd
