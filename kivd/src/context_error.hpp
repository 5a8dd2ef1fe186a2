#pragma once

// The error of a start-up step that names what it was doing over the error that stopped it.

#include <string>

#include "kiv/core/io.hpp"

namespace kivd {

struct ContextError {
  std::string context;  // what the step was doing, such as "error_log /var/log/kiv/error.log"
  kiv::core::IoError cause;

  // The whole chain: "{context}: {cause}".
  std::string message() const { return context + ": " + cause.message(); }
};

}  // namespace kivd
