#pragma once

// Access-control and log directives as model values. `error_log` is read here for every level
// that takes it: the main context and the http block set the process's diagnostic log, a
// server or location its request-time error log. The named formats of `log_format`, which
// `access_log` refers to, are read here too.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/common/text_map.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower::access {

// `allow`, `deny`, `satisfy`, `auth_basic`, `auth_basic_user_file`, `auth_request` and
// `auth_request_set` as one access operation. Nothing for any other name, and for
// `auth_basic off` and `auth_request off`, which the caller takes as handled.
//
// `allow all` and `deny all` hold the prefix that covers clients of both families: a
// `deny all` after IPv4 rules shuts out IPv6 clients as well, and a client that reaches a
// dual-stack socket over IPv4 is matched as the IPv4 address it carries.
Expected<std::optional<ir::phase::AccessOp>, LowerError> lower_access(const Directive& d,
                                                                      ir::VarTable& vars);

// `limit_req zone=NAME [burst=N] [nodelay]`: one request-rate check of a location. The zone
// name is not looked up here: the walk checks it once every `limit_req_zone` of the
// configuration has been read.
Expected<ir::phase::PreAccessOp, LowerError> lower_limit_req(const Directive& d);

// A named access-log format: the line as a template, and how values are escaped in it.
struct LogFormat {
  ir::Template format;
  ir::LogEscape escape = ir::LogEscape::Default;
  friend bool operator==(const LogFormat&, const LogFormat&) = default;
};

// The formats of one configuration by name. A later `log_format` of a name replaces the
// earlier one, also across http blocks; no name is built in, "combined" included.
using LogFormats = common::TextMap<LogFormat>;

// The line of an `access_log` that names no format.
inline constexpr std::string_view DEFAULT_LOG_FORMAT =
    "$remote_addr - $remote_user [$time_local] \"$request\" $status $body_bytes_sent "
    "\"$http_referer\" \"$http_user_agent\"";

// `log_format NAME [escape=default|json|none] TEXT...`: the name and its format. The pieces
// of text are joined with nothing between them.
Expected<std::pair<std::string, LogFormat>, LowerError> lower_log_format(const Directive& d,
                                                                         ir::VarTable& vars);

// `access_log PATH [FORMAT] [if=$VAR] [buffer=.. flush=.. gzip[=..]]`: the block's next access
// log; nothing for `access_log off`. `FORMAT` is looked up in `formats`; without one the line
// is `DEFAULT_LOG_FORMAT`. The buffering options are accepted and not read: lines are written
// as requests end.
Expected<std::optional<ir::AccessLog>, LowerError> lower_access_log(const Directive& d,
                                                                    const LogFormats& formats,
                                                                    ir::VarTable& vars);

// The level words "debug" ... "emerg", compared exactly; nothing for any other word.
std::optional<ir::LogLevel> parse_log_level(std::string_view word) noexcept;

// `error_log path [level]` or `error_log off`. The path is kept as written; the level defaults
// to error.
Expected<ir::ErrorLog, LowerError> lower_error_log(const Directive& d);

}  // namespace kiv::facade_conf::lower::access
