#include "kiv/facade_conf/lower/access.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"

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

Expected<ir::phase::PreAccessOp, LowerError> lower_limit_req(const Directive& d) {
  if (d.block) return std::unexpected(no_block(d));
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  ir::phase::pre_access_op::LimitReq op;
  for (const std::string& arg : d.args) {
    const std::string_view text = arg;
    if (text.starts_with("zone=")) {
      op.zone = text.substr(5);
    } else if (text.starts_with("burst=")) {
      const std::string_view value = text.substr(6);
      const auto burst = parse_unsigned<std::uint32_t>(value);
      if (!burst) return std::unexpected(LowerError::invalid(d, std::string(value), "burst"));
      op.burst = *burst;
    } else if (text == "nodelay") {
      op.nodelay = true;
    } else if (text == "delay" || text.starts_with("delay=")) {
      return std::unexpected(
          LowerError::at(d, lower_error_kind::Message{"limit_req delay= is not supported"}));
    } else {
      return std::unexpected(LowerError::at(d, lower_error_kind::UnknownFlag{arg}));
    }
  }
  // "zone=" with nothing after it names no zone either.
  if (op.zone.empty()) return std::unexpected(LowerError::invalid(d, "", "zone= is required"));
  return op;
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
