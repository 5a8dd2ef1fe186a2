#pragma once

// Log records of the configuration model: error logs (the process's diagnostic log and the
// request-time logs of servers and locations) and access logs.

#include <cstdint>
#include <optional>
#include <string>

#include "kiv/ir/matcher.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir {

// Severity of the error log, in increasing order; the serving side compares levels before it
// writes a line.
enum class LogLevel : std::uint8_t { Debug, Info, Notice, Warn, Error, Crit, Alert, Emerg };

// How values are escaped in access-log lines.
enum class LogEscape : std::uint8_t { Default, Json, None };

// An error log: the process's diagnostic log at the top level, a request-time error log in a
// server or location. `error_log off` is `off` with an empty path.
struct ErrorLog {
  std::string path;
  bool off = false;
  LogLevel level = LogLevel::Error;
  friend bool operator==(const ErrorLog&, const ErrorLog&) = default;
};

// One access log. A reload compares the log lists of the old and new configuration with the
// equality below, which looks at every field.
struct AccessLog {
  std::string path;
  Template format;  // the line, rendered per request
  LogEscape escape = LogEscape::Default;
  // The `if=` test: the line is written only when it holds.
  std::optional<matcher::Condition> condition;
  friend bool operator==(const AccessLog&, const AccessLog&) = default;
};

}  // namespace kiv::ir
