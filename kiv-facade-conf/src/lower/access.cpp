/*
 * Translates access control, request limit and logging directives into entries of the
 * configuration model. The functions work on one parsed directive at a time and return either the
 * entry or the first error found, placed at that directive. They keep no state of their own; what
 * links them is passed in. `vars` collects the variable names used by templates and "if=" tests,
 * and `formats` supplies the named log formats to lower_access_log. Those are looked up at once,
 * so a format must be in the map before an access_log that names it is lowered.
 */
#include "kiv/facade_conf/lower/access.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/facade_conf/cidr.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/template.hpp"

namespace kiv::facade_conf::lower::access {
namespace {

namespace ek = lower_error_kind;
namespace ao = ir::phase::access_op;

// Keep this list in step with the branches of lower_access: its last branch does not check the
// name, so a directive listed here without a branch of its own would be lowered as an
// auth_request.
constexpr auto ACCESS_DIRECTIVES = std::to_array<std::string_view>({
    "allow",
    "deny",
    "satisfy",
    "auth_basic",
    "auth_basic_user_file",
    "auth_request",
    "auth_request_set",
});

// The rule of `allow` or `deny` for the argument `arg`.
Expected<ir::phase::AccessOp, LowerError> lower_rule(const Directive& d, std::string_view arg) {
  const auto parsed = cidr::parse_acl_arg(arg);
  // The refused part is not shown: the whole argument says what to fix.
  if (!parsed) return std::unexpected(LowerError::invalid(d, std::string(arg), "address"));
  const auto prefix = cidr::rule_prefix(*parsed);
  // The argument parsed, but it has no address prefix to compare with, which is the case for
  // "unix:"; it gets its own message rather than being called a bad address.
  if (!prefix) {
    return std::unexpected(LowerError::at(d, ek::Message{"unix: in allow/deny not supported"}));
  }
  // The caller passes only "allow" or "deny", so anything that is not "allow" means deny.
  return ao::Rule{d.name == "allow", *prefix};
}

// The variable slot of `name` as a template reference would take it, so that a name nothing
// defines is reported with the others once the walk ends.
Expected<ir::VarRef, LowerError> variable(const Directive& d, std::string_view name,
                                          ir::VarTable& vars) {
  auto ref = vars.intern(name, classify(name));
  if (!ref) return std::unexpected(LowerError::at(d, ek::Message{ref.error().message()}));
  return *ref;
}

}  // namespace

// An empty optional has two meanings: the directive is not one of these, or it is an "off" that
// adds no entry. An error is returned only for a directive from the list.
Expected<std::optional<ir::phase::AccessOp>, LowerError> lower_access(const Directive& d,
                                                                      ir::VarTable& vars) {
  const std::string_view name = d.name;
  // The name is tested before the block and the arguments, so that a directive belonging elsewhere
  // is handed back without being judged by the rules here.
  if (!listed(ACCESS_DIRECTIVES, name)) return std::nullopt;
  // Refused before the argument count is checked, so the message is the same however the directive
  // is written.
  if (name == "auth_request_set") {
    return std::unexpected(LowerError::at(d, ek::Message{"auth_request_set is not supported"}));
  }
  if (d.block) return std::unexpected(no_block(d));
  const std::string_view arg = KIV_TRY(one_argument(d));

  if (name == "allow" || name == "deny") return KIV_TRY(lower_rule(d, arg));
  if (name == "satisfy") {
    // The words are matched exactly, so "All" is refused.
    if (arg == "all") return ao::Satisfy{ir::phase::Satisfy::All};
    if (arg == "any") return ao::Satisfy{ir::phase::Satisfy::Any};
    return std::unexpected(LowerError::invalid(d, std::string(arg), "satisfy"));
  }
  if (name == "auth_basic_user_file") {
    // A file name, never a template: "$" in it is part of the name.
    ao::AuthBasic entry;
    // The realm and the user file come from two directives, and each one yields its own AuthBasic
    // entry with just its half taken from the argument.
    entry.realm = ir::Template::literal("");
    entry.user_file = arg;
    return entry;
  }
  // Tested after the user file branch, so a password file may be called "off", and before the
  // template is read, so "off" interns nothing.
  if (arg == "off") return std::nullopt;  // `auth_basic off`, `auth_request off`
  // Shared by auth_basic and auth_request, which differ only in the error label and the entry they
  // build.
  auto parsed = parse_template(arg, vars);
  if (name == "auth_basic") {
    if (!parsed) return std::unexpected(LowerError::invalid(d, std::string(arg), "realm"));
    ao::AuthBasic entry;
    entry.realm = std::move(*parsed);
    return entry;
  }
  // The branches above have returned for the other listed names, so this is auth_request.
  if (!parsed) return std::unexpected(LowerError::invalid(d, std::string(arg), "uri"));
  return ao::AuthRequest{std::move(*parsed)};
}

// Arguments may come in any order, and a repeated one replaces the earlier value. For "zone=one
// burst=20 nodelay" the result has zone "one", burst 20 and nodelay set.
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
      // The error shows only the part after "burst=", since that is what could not be read as a
      // 32-bit unsigned number.
      if (!burst) return std::unexpected(LowerError::invalid(d, std::string(value), "burst"));
      op.burst = *burst;
    } else if (text == "nodelay") {
      op.nodelay = true;
    } else if (text == "delay" || text.starts_with("delay=")) {
      // Recognised only to give a clearer message than an unknown flag would; "delayed" matches
      // neither test and is reported as unknown.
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

// Returns the format's name with its contents and stores nothing itself, so entering it in the map
// and handling a repeated name are left to the caller.
Expected<std::pair<std::string, LogFormat>, LowerError> lower_log_format(const Directive& d,
                                                                         ir::VarTable& vars) {
  if (d.block) return std::unexpected(no_block(d));
  const auto& args = d.args;
  if (args.size() < 2) return std::unexpected(LowerError::arity(d, "at least 2", args.size()));

  LogFormat out;
  std::size_t first_piece = 1;
  // Only the argument right after the name can choose the escaping; elsewhere "escape=" is
  // text of the line.
  if (std::string_view(args[1]).starts_with("escape=")) {
    const std::string value = args[1].substr(7);
    if (value == "default") {
      out.escape = ir::LogEscape::Default;
    } else if (value == "json") {
      out.escape = ir::LogEscape::Json;
    } else if (value == "none") {
      out.escape = ir::LogEscape::None;
    } else {
      return std::unexpected(LowerError::invalid(d, value, "escape"));
    }
    // With the escape argument present the line starts at index 2: for "main escape=json $uri" the
    // name is at 0, the escape at 1 and the text at 2.
    first_piece = 2;
    // The count given is the number of format pieces, which is 0 here, not the number of
    // arguments.
    if (args.size() == 2) return std::unexpected(LowerError::arity(d, "a format string", 0));
  }

  std::string text;
  // Pieces are joined with nothing between them, so any space must be inside the quotes. Joining
  // comes before template parsing, so a reference may even span two pieces: "$sta" and "tus"
  // together read as $status.
  for (std::size_t i = first_piece; i < args.size(); ++i) text += args[i];
  auto format = parse_template(text, vars);
  if (!format) return std::unexpected(LowerError::invalid(d, std::move(text), "log format"));
  out.format = std::move(*format);
  return std::pair{args[0], std::move(out)};
}

// An empty optional means that logging is switched off, as opposed to an error. After the path,
// the format name and the options may stand in any order.
Expected<std::optional<ir::AccessLog>, LowerError> lower_access_log(const Directive& d,
                                                                    const LogFormats& formats,
                                                                    ir::VarTable& vars) {
  if (d.block) return std::unexpected(no_block(d));
  const auto& args = d.args;
  if (args.empty()) return std::unexpected(LowerError::arity(d, "1 or 2", 0));
  // "off" with more after it is a file named off.
  if (args.size() == 1 && args[0] == "off") return std::nullopt;

  std::optional<std::string_view> format_name;
  std::optional<std::string_view> condition_var;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.starts_with("if=")) {
      const std::string_view test = arg.substr(3);
      // The shortest accepted test is a "$" and one more byte. The "$" is cut off below, because
      // the table holds bare names.
      if (test.size() < 2 || test.front() != '$') {
        return std::unexpected(LowerError::invalid(d, std::string(test), "if= variable"));
      }
      condition_var = test.substr(1);  // a later if= replaces an earlier one
    } else if (arg.starts_with("buffer=") || arg.starts_with("flush=") ||
               arg.starts_with("gzip=") || arg == "gzip") {
      // Buffering and compression of the file: lines are written as requests end.
    } else if (format_name) {
      // One plain word names the format; a second one has no meaning and is refused instead of
      // replacing the first.
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{std::string(arg)}));
    } else {
      format_name = arg;
    }
  }

  ir::AccessLog log;
  log.path = args[0];
  if (format_name) {
    const auto found = formats.find(*format_name);
    if (found == formats.end()) {
      return std::unexpected(LowerError::invalid(d, std::string(*format_name), "log format"));
    }
    // Copied, not moved, since several logs may use the same named format.
    log.format = found->second.format;
    log.escape = found->second.escape;
  } else {
    // Parsed only when no format is named, so the variables of the default line enter the table
    // only if some log uses it.
    auto format = parse_template(DEFAULT_LOG_FORMAT, vars);
    // Only a variable table that is already full can refuse the default line's names.
    if (!format) return std::unexpected(LowerError::at(d, ek::Message{format.error().message()}));
    log.format = std::move(*format);
    log.escape = ir::LogEscape::Default;
  }
  // The variable is interned last, so a log refused for its format adds no condition name to the
  // table.
  if (condition_var) {
    log.condition = ir::matcher::Condition{
        ir::matcher::condition::Var{KIV_TRY(variable(d, *condition_var, vars))}};
  }
  return log;
}

// Matches the lower-case words exactly and returns nothing for any other, leaving the error text
// to the caller.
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
  if (d.block) return std::unexpected(no_block(d));
  const auto& args = d.args;
  if (args.empty()) return std::unexpected(LowerError::arity(d, "1 or 2", 0));
  // Unlike in access_log, "off" followed by anything is an error here, not a file of that name.
  if (args[0] == "off") {
    if (args.size() != 1) return std::unexpected(LowerError::arity(d, "1", args.size()));
    return ir::ErrorLog{.path = {}, .off = true, .level = ir::LogLevel::Error};
  }
  if (args.size() > 2) return std::unexpected(LowerError::arity(d, "1 or 2", args.size()));
  // Error is the level when none is given, so "error_log x.log" and "error_log x.log error" give
  // the same result.
  ir::ErrorLog log{.path = args[0], .off = false, .level = ir::LogLevel::Error};
  if (args.size() == 2) {
    const auto level = parse_log_level(args[1]);
    if (!level) return std::unexpected(LowerError::invalid(d, args[1], "error_log level"));
    log.level = *level;
  }
  return log;
}

}  // namespace kiv::facade_conf::lower::access
