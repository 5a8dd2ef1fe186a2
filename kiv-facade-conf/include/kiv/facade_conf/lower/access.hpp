#pragma once

// Log directives as model values. `error_log` is read here for every level that takes it: the
// main context and the http block set the process's diagnostic log, a server or location its
// request-time error log.

#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::facade_conf::lower::access {

// The level words "debug" ... "emerg", compared exactly; nothing for any other word.
std::optional<ir::LogLevel> parse_log_level(std::string_view word) noexcept;

// `error_log path [level]` or `error_log off`. The path is kept as written; the level defaults
// to error.
Expected<ir::ErrorLog, LowerError> lower_error_log(const Directive& d);

}  // namespace kiv::facade_conf::lower::access
