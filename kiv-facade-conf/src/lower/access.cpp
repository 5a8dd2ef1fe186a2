#include "kiv/facade_conf/lower/access.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace kiv::facade_conf::lower::access {
namespace {

// The access directives, whose lowering is still to be written.
constexpr auto ACCESS_PENDING = std::to_array<std::string_view>({
    "allow",
    "deny",
    "satisfy",
    "auth_basic",
    "auth_basic_user_file",
    "auth_request",
    "auth_request_set",
});

}  // namespace

Expected<std::optional<ir::phase::AccessOp>, LowerError> lower_access(const Directive& d,
                                                                      ir::VarTable& /*vars*/) {
  if (std::find(ACCESS_PENDING.begin(), ACCESS_PENDING.end(), d.name) == ACCESS_PENDING.end()) {
    return std::nullopt;
  }
  return std::unexpected(LowerError::at(d, not_supported_yet(d.name)));
}

Expected<std::optional<ir::AccessLog>, LowerError> lower_access_log(const Directive& d,
                                                                    ir::VarTable& /*vars*/) {
  return std::unexpected(LowerError::at(d, not_supported_yet(d.name)));
}

std::optional<ir::LogLevel> parse_log_level(std::string_view word) noexcept {
  using ir::LogLevel;
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 8> LEVELS{{
      {"debug", LogLevel::Debug},
      {"info", LogLevel::Info},
      {"notice", LogLevel::Notice},
      {"warn", LogLevel::Warn},
      {"error", LogLevel::Error},
      {"crit", LogLevel::Crit},
      {"alert", LogLevel::Alert},
      {"emerg", LogLevel::Emerg},
  }};
  for (const auto& [name, level] : LEVELS) {
    if (word == name) return level;
  }
  return std::nullopt;
}

Expected<ir::ErrorLog, LowerError> lower_error_log(const Directive& d) {
  const auto& args = d.args;
  if (args.empty()) return std::unexpected(LowerError::arity(d, "1 or 2", 0));
  if (args[0] == "off") {
    if (args.size() != 1) return std::unexpected(LowerError::arity(d, "1", args.size()));
    return ir::ErrorLog{.path = {}, .off = true, .level = ir::LogLevel::Error};
  }
  if (args.size() > 2) return std::unexpected(LowerError::arity(d, "1 or 2", args.size()));
  ir::ErrorLog log{.path = args[0], .off = false, .level = ir::LogLevel::Error};
  if (args.size() == 2) {
    const auto level = parse_log_level(args[1]);
    if (!level) return std::unexpected(LowerError::invalid(d, args[1], "error_log level"));
    log.level = *level;
  }
  return log;
}

}  // namespace kiv::facade_conf::lower::access
