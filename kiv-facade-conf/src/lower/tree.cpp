/*
 * Turns the top level of a parsed configuration into an IrConfig, or into the list of errors found
 * in it. lower_config hands each directive to main_directive, which picks a handler by name;
 * handlers store values in the walk's globals and add problems to its errors without stopping, so
 * one run can report several. finish must come last: it checks what is known only after the whole
 * input, namely whether the zones in use were declared and the variables resolved, and then moves
 * the collected parts out.
 */
#include "kiv/facade_conf/lower/tree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

namespace ek = lower_error_kind;

constexpr std::string_view DAEMON_ON_REFUSAL =
    "daemon on is not supported: kiv never forks to the background, so the pid an init system "
    "tracks stays the one it started. Use `daemon off` (which is what kiv does), and let "
    "systemd, s6 or Docker supervise the process.";

constexpr std::string_view LOAD_MODULE_REFUSAL =
    "load_module is not supported: kiv is a single statically linked binary with no dynamic "
    "module ABI. Every module is either built in here or refused by name.";

// One character between single quotes, with the quote, the backslash and control characters
// escaped, so that a message never carries a raw control character to a terminal.
std::string quoted_char(std::string_view ch) {
  if (ch.size() == 1) {
    const auto c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '\t':
        return "'\\t'";
      case '\r':
        return "'\\r'";
      case '\n':
        return "'\\n'";
      case '\0':
        return "'\\0'";
      case '\'':
        return "'\\''";
      case '\\':
        return "'\\\\'";
      default:
        if (c < 0x20 || c == 0x7F) return fmt::format("'\\u{{{:x}}}'", c);
    }
  } else if (ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2 &&
             static_cast<unsigned char>(ch[1]) < 0xA0) {
    // U+0080 to U+009F, the C1 control characters.
    return fmt::format("'\\u{{{:x}}}'", static_cast<unsigned char>(ch[1]));
  }
  return fmt::format("'{}'", ch);
}

// A bad worker_connections value is recorded and the remaining children are still read. When
// several are valid, the last one stands.
void lower_events(Walk& walk, const Directive& events) {
  if (!events.block) return;
  for (const Directive& child : *events.block) {
    // Other event-loop settings (use, multi_accept, ...) have no meaning here and are
    // accepted so that existing configurations keep loading.
    if (child.name != "worker_connections") continue;
    const std::string_view value = first_argument(child);
    // The setting holds 32 bits: a larger number is refused, not truncated.
    const auto count = parse_unsigned<std::uint32_t>(value);
    if (!count) {
      walk.err(child, ek::Invalid{std::string(value), "worker_connections"});
      continue;
    }
    walk.globals.worker_connections = *count;
  }
}

void lower_user(Walk& walk, const Directive& d) {
  if (d.args.empty() || d.args.size() > 2) {
    walk.err(d, ek::Arity{"1 or 2", d.args.size()});
    return;
  }
  // The group stays empty when only a user is given, so that later code can tell this from a group
  // that was written out.
  ir::RunAs run_as{.user = d.args[0], .group = std::nullopt};
  if (d.args.size() == 2) run_as.group = d.args[1];
  walk.globals.run_as = std::move(run_as);
}

void lower_pid(Walk& walk, const Directive& d) {
  if (const auto path = walk.take(one_argument(d))) walk.globals.pid_file = std::string(*path);
}

void lower_worker_processes(Walk& walk, const Directive& d) {
  if (d.args.empty()) {
    walk.err(d, ek::Arity{"1", 0});
    return;
  }
  const std::string& value = d.args[0];
  if (value == "auto") {
    // An empty value stands for "auto". The reset also undoes a number set by an earlier
    // directive.
    walk.globals.worker_processes.reset();
    return;
  }
  const auto count = parse_unsigned<std::uint32_t>(value);
  if (!count) {
    walk.err(d, ek::Invalid{value, "worker_processes"});
    return;
  }
  walk.globals.worker_processes = *count;  // 0 is kept; start-up counts it as 1
}

// Turns binary masks into lists of CPU numbers, one list per mask in the order written. The
// globals are set only after every mask has been read, so one bad character leaves the earlier
// setting in place.
void lower_cpu_affinity(Walk& walk, const Directive& d) {
  if (d.args.empty()) {
    walk.err(d, ek::Arity{"1+", 0});
    return;
  }
  if (d.args[0] == "auto") {
    walk.globals.cpu_affinity = ir::cpu_affinity::Auto{};
    return;
  }
  ir::cpu_affinity::Masks masks;
  masks.masks.reserve(d.args.size());
  for (const std::string& mask : d.args) {
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] != '0' && mask[i] != '1') {
        // The message quotes the whole character, up to the next boundary; cutting out a single
        // byte could split a multi-byte character and put invalid UTF-8 into the text.
        walk.err(d, ek::Message{
                        fmt::format("worker_cpu_affinity mask must be binary, found {}",
                                    quoted_char(mask.substr(i, next_char_boundary(mask, i) - i)))});
        return;
      }
    }
    // The rightmost character stands for CPU 0.
    std::vector<std::uint32_t> cpus;
    // Counts from the right end: in "0101" positions 0 and 2 hold a 1, which gives CPUs 0 and 2. A
    // mask of zeros gives an empty list, which is kept so that the later masks do not shift.
    for (std::size_t pos = 0; pos < mask.size(); ++pos) {
      if (mask[mask.size() - 1 - pos] == '1') cpus.push_back(static_cast<std::uint32_t>(pos));
    }
    masks.masks.push_back(std::move(cpus));
  }
  walk.globals.cpu_affinity = std::move(masks);
}

void lower_daemon(Walk& walk, const Directive& d) {
  if (d.args.size() == 1 && d.args[0] == "off") return;
  if (d.args.size() == 1 && d.args[0] == "on") {
    walk.err(d, ek::Message{std::string(DAEMON_ON_REFUSAL)});
    return;
  }
  // Arguments are joined for the message, so `daemon on off` is quoted in full.
  walk.err(d, ek::Invalid{fmt::format("{}", fmt::join(d.args, " ")), "daemon flag"});
}

void lower_main_error_log(Walk& walk, const Directive& d) {
  if (auto log = walk.take(access::lower_error_log(d))) walk.globals.error_log = std::move(*log);
}

}  // namespace

void Walk::err(const Directive& d, LowerErrorKind kind) {
  errors.push_back(LowerError::at(d, std::move(kind)));
}

void Walk::warn(const Directive& d, std::string text) { warnings.emplace_back(d, std::move(text)); }

// Appends a batch of errors by moving them, keeping their order after those already recorded.
void Walk::errs(std::vector<LowerError> more) {
  errors.insert(errors.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
}

// Dispatches one top-level directive. Unknown names are errors, so a setting that is meant to be
// ignored needs a branch of its own, as worker_priority has.
void Walk::main_directive(const Directive& d) {
  const std::string_view name = d.name;
  if (name == "http") {
    if (!d.block) {
      errors.push_back(needs_block(d));
    } else {
      http(*d.block);
    }
  } else if (name == "events") {
    lower_events(*this, d);
  } else if (name == "user") {
    lower_user(*this, d);
  } else if (name == "pid") {
    lower_pid(*this, d);
  } else if (name == "worker_processes") {
    lower_worker_processes(*this, d);
  } else if (name == "worker_cpu_affinity") {
    lower_cpu_affinity(*this, d);
  } else if (name == "daemon") {
    lower_daemon(*this, d);
  } else if (name == "error_log") {
    lower_main_error_log(*this, d);
  } else if (name == "load_module") {
    err(d, ek::Message{std::string(LOAD_MODULE_REFUSAL)});
  } else if (name == "worker_priority" || name == "worker_rlimit_nofile") {
    // Process tuning that the service manager owns; accepted so that configurations load.
  } else {
    err(d, ek::Message{fmt::format("{} is not supported at the top level", name)});
  }
}

// Only notes the use. Whether the zone exists is decided in finish, since its declaration may come
// later in the configuration than its first use.
void Walk::use_zone(const Directive& d, ZoneKind kind, std::string_view zone) {
  zone_uses_.push_back(ZoneUse{kind, std::string(zone), d.name, d.span, d.file});
}

// Callable only on an expiring walk, because it moves the members out and leaves nothing to go on
// with. All checks run before the first move.
Expected<ir::IrConfig, std::vector<LowerError>> Walk::finish() && {
  for (const ZoneUse& use : zone_uses_) {
    // A zone has to be declared in the list of its own kind: a cache zone does not satisfy a
    // limit_req use of the same name.
    const bool declared =
        use.kind == ZoneKind::LimitReq
            ? std::any_of(limit_req_zones.begin(), limit_req_zones.end(),
                          [&](const ir::LimitReqZone& z) { return z.name == use.zone; })
            : std::any_of(cache_zones.begin(), cache_zones.end(),
                          [&](const ir::CacheZone& z) { return z.name == use.zone; });
    if (declared) continue;
    const std::string_view declaration =
        use.kind == ZoneKind::LimitReq ? "limit_req_zone" : "proxy_cache_path";
    errors.emplace_back(
        use.directive, use.span,
        ek::Message{fmt::format("zone \"{}\" is not declared by any {}", use.zone, declaration)},
        use.file);
  }
  // Variables still unresolved at this point were never defined. The table keeps no place for
  // them, so the error carries an empty directive name and span.
  for (const auto entry : vars.entries()) {
    if (std::holds_alternative<ir::var::var_kind::Unresolved>(entry.kind)) {
      errors.emplace_back(std::string(), Span{0, 0}, ek::UnknownVariable{std::string(entry.name)});
    }
  }
  // Any error withholds the whole configuration, and only the errors are returned, not the
  // warnings.
  if (!errors.empty()) return std::unexpected(std::move(errors));

  ir::IrConfig config;
  config.listeners = std::move(listeners);
  config.servers = std::move(servers);
  config.upstreams = std::move(upstreams);
  config.maps = std::move(maps);
  config.limit_req_zones = std::move(limit_req_zones);
  config.cache_zones = std::move(cache_zones);
  // The table becomes const and shared here. It has to come after the loop over its entries, which
  // reads the table this line moves from.
  config.vars = std::make_shared<const ir::VarTable>(std::move(vars));
  config.globals = std::move(globals);
  config.warnings.reserve(warnings.size());
  for (const LowerWarning& warning : warnings) config.warnings.push_back(warning.message());
  config.version = ir::MODEL_VERSION;
  return config;
}

// Runs a single walk over all directives, so that zones, variables and globals gathered from one
// are visible when the others are checked at the end.
Expected<ir::IrConfig, std::vector<LowerError>> lower_config(std::span<const Directive> directives,
                                                             resolver::HostLookup& lookup) {
  Walk walk(lookup);
  for (const Directive& d : directives) walk.main_directive(d);
  return std::move(walk).finish();
}

}  // namespace kiv::facade_conf::lower::tree
