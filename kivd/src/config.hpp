#pragma once

// The configuration step of start-up: load the configuration named on the command line and
// validate it, as one step with one failure message.

#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"

namespace kivd {

// A loaded and validated configuration: what the steps after the load read. It holds
// nothing until the configuration reader and the model's validation are linked in.
struct LoadedConfig {};

// The failure of the configuration step: the whole text to print on standard error (one or
// more lines, each ending in a line feed), after which the process ends with status 1.
struct LoadFailure {
  std::string text;

  const std::string& message() const { return text; }
};

// Reads the configuration at `conf_path` (as the command line gives it), lowers it into the
// model and validates the model. `program` leads the messages that are not about the
// configuration itself.
kiv::Expected<LoadedConfig, LoadFailure> load_validated(std::string_view program,
                                                        std::string_view conf_path);

}  // namespace kivd
