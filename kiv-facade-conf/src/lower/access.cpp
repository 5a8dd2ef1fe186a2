#include "kiv/facade_conf/lower/access.hpp"

#include <array>
#include <utility>

namespace kiv::facade_conf::lower::access {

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
