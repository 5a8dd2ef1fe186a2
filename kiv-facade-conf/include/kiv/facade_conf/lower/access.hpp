#pragma once

// Access-control and log directives as model values. `error_log` is read here for every level
// that takes it: the main context and the http block set the process's diagnostic log, a
// server or location its request-time error log.

#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::access {

// `allow`, `deny`, `satisfy`, `auth_basic`, `auth_basic_user_file`, `auth_request` and
// `auth_request_set` as one access operation. Nothing for any other name, and for
// `auth_basic off` and `auth_request off`, which the caller takes as handled.
Expected<std::optional<ir::phase::AccessOp>, LowerError> lower_access(const Directive& d,
                                                                      ir::VarTable& vars);

// `limit_req zone=NAME [burst=N] [nodelay]`: one request-rate check of a location. The zone
// name is not looked up here; a name no zone has is refused by the rate limiter at request
// time.
Expected<ir::phase::PreAccessOp, LowerError> lower_limit_req(const Directive& d);

// `access_log`: the block's next access log; nothing for `access_log off`.
Expected<std::optional<ir::AccessLog>, LowerError> lower_access_log(const Directive& d,
                                                                    ir::VarTable& vars);

// The level words "debug" ... "emerg", compared exactly; nothing for any other word.
std::optional<ir::LogLevel> parse_log_level(std::string_view word) noexcept;

// `error_log path [level]` or `error_log off`. The path is kept as written; the level defaults
// to error.
Expected<ir::ErrorLog, LowerError> lower_error_log(const Directive& d);

}  // namespace kiv::facade_conf::lower::access
