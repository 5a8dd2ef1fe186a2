#include "kiv/facade_conf/lower/fastcgi.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/facade_conf/lower/proxy.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/ir/pattern.hpp"

namespace kiv::facade_conf::lower::fastcgi {
namespace {

namespace ek = lower_error_kind;

// Buffering and temporary files: the FastCGI client streams answers its own way, so these
// are accepted without effect.
constexpr auto IGNORED = std::to_array<std::string_view>({
    "fastcgi_buffers",
    "fastcgi_buffer_size",
    "fastcgi_busy_buffers_size",
    "fastcgi_temp_file_write_size",
    "fastcgi_max_temp_file_size",
    "fastcgi_temp_path",
    "fastcgi_buffering",
    "fastcgi_request_buffering",
    "fastcgi_keep_conn",
});

// The time-outs toward the application server: the block's upstream time-outs, which the
// proxy time-out directives write too.
struct Timeout {
  std::string_view name;
  std::uint64_t proxy::ProxySpec::*field;
};
constexpr auto TIMEOUTS = std::to_array<Timeout>({
    {"fastcgi_connect_timeout", &proxy::ProxySpec::connect_timeout_secs},
    {"fastcgi_read_timeout", &proxy::ProxySpec::read_timeout_secs},
    {"fastcgi_send_timeout", &proxy::ProxySpec::send_timeout_secs},
});

// The directives this area lowers.
constexpr auto DIRECTIVES = std::to_array<std::string_view>({
    "fastcgi_pass",
    "fastcgi_param",
    "fastcgi_index",
    "fastcgi_split_path_info",
    "fastcgi_connect_timeout",
    "fastcgi_read_timeout",
    "fastcgi_send_timeout",
    "fastcgi_pass_request_body",
    "fastcgi_pass_request_headers",
    "fastcgi_hide_header",
    "fastcgi_pass_header",
});

// Control headers of the upstream's answer, meant for this server and never for the client.
constexpr auto X_ACCEL_HEADERS = std::to_array<std::string_view>({
    "x-accel-expires",
    "x-accel-redirect",
    "x-accel-limit-rate",
    "x-accel-buffering",
    "x-accel-charset",
});

// `fastcgi_pass TARGET`: kept as written; only forms that can never name a FastCGI server are
// refused here.
Expected<std::string, LowerError> lower_pass(const Directive& d) {
  const std::string_view target = KIV_TRY(one_argument(d));
  if (target.find("://") != std::string_view::npos) {
    return std::unexpected(LowerError::at(
        d, ek::Message{"fastcgi_pass target: a scheme is not accepted here, write `host:port`, "
                       "`unix:/path/to.sock`, or an upstream name"}));
  }
  if (target.find('$') != std::string_view::npos) {
    return std::unexpected(LowerError::at(
        d, ek::Message{"fastcgi_pass with a variable target needs a resolver, which kiv does not "
                       "have; name an upstream or a literal address"}));
  }
  return std::string(target);
}

// `fastcgi_param NAME VALUE [if_not_empty]`.
Expected<ir::phase::FastCgiParam, LowerError> lower_param(const Directive& d, ir::VarTable& vars) {
  if (d.args.size() != 2 && d.args.size() != 3) {
    return std::unexpected(LowerError::arity(d, "2 or 3", d.args.size()));
  }
  if (d.args.size() == 3 && d.args[2] != "if_not_empty") {
    return std::unexpected(
        LowerError::invalid(d, d.args[2], "fastcgi_param flag (only `if_not_empty`)"));
  }
  auto value = parse_template(d.args[1], vars);
  if (!value) return std::unexpected(LowerError::invalid(d, d.args[1], value.error().message()));
  return ir::phase::FastCgiParam{d.args[0], std::move(*value), d.args.size() == 3};
}

// `fastcgi_split_path_info REGEX`: the first capture is the script name, the second the path
// info, so an expression with fewer groups could never split anything.
Expected<ir::pattern::Pattern, LowerError> lower_split_path_info(const Directive& d) {
  const std::string_view source = KIV_TRY(one_argument(d));
  auto pattern = ir::pattern::Pattern::config(source, false);
  if (!pattern) {
    return std::unexpected(LowerError::invalid(d, std::string(source), pattern.error().message()));
  }
  if (capture_group_count(source) < 2) {
    return std::unexpected(LowerError::invalid(
        d, std::string(source),
        "fastcgi_split_path_info regex (needs two capture groups: the script name and the path "
        "info)"));
  }
  return std::move(*pattern);
}

// One directive of the FastCGI table; each assigns only once it has read, so a refused
// directive changes nothing.
Claimed lower(const Directive& d, FastCgiSpec& spec, proxy::ProxySpec& timeouts,
              ir::VarTable& vars) {
  const std::string_view name = d.name;
  // A directive that lost its ";" would otherwise take the block after it as its own.
  if (d.block) return std::unexpected(no_block(d));
  if (listed(IGNORED, name)) return Claim::Handled;
  for (const Timeout& timeout : TIMEOUTS) {
    if (name != timeout.name) continue;
    timeouts.*timeout.field = KIV_TRY(duration(d));
    return Claim::Handled;
  }
  if (name == "fastcgi_pass") {
    spec.pass = KIV_TRY(lower_pass(d));
  } else if (name == "fastcgi_param") {
    spec.params.push_back(KIV_TRY(lower_param(d, vars)));
  } else if (name == "fastcgi_index") {
    const std::string_view index = KIV_TRY(one_argument(d));
    if (index.starts_with('/')) {
      return std::unexpected(
          LowerError::invalid(d, std::string(index), "fastcgi_index (should not start with /)"));
    }
    spec.index = std::string(index);
  } else if (name == "fastcgi_split_path_info") {
    spec.split_path_info = KIV_TRY(lower_split_path_info(d));
  } else if (name == "fastcgi_pass_request_body") {
    spec.pass_request_body = KIV_TRY(on_off(d));
  } else if (name == "fastcgi_pass_request_headers") {
    spec.pass_request_headers = KIV_TRY(on_off(d));
  } else if (name == "fastcgi_hide_header") {
    spec.hide_headers.push_back(common::to_ascii_lower(KIV_TRY(one_argument(d))));
  } else if (name == "fastcgi_pass_header") {
    spec.pass_headers.push_back(common::to_ascii_lower(KIV_TRY(one_argument(d))));
  }
  return Claim::Handled;
}

}  // namespace

Expected<std::uint64_t, LowerError> duration(const Directive& d) { return proxy::duration_secs(d); }

Expected<bool, LowerError> on_off(const Directive& d) { return first_on_off(d, "on|off"); }

std::size_t capture_group_count(std::string_view source) noexcept {
  std::size_t groups = 0;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    if (c == '\\') {
      ++i;  // the escaped byte is a literal, whatever it is
    } else if (c == '[') {
      in_class = true;
    } else if (c == ']') {
      in_class = false;
    } else if (c == '(' && !in_class) {
      const std::string_view rest = source.substr(i + 1);
      if (!rest.starts_with('?')) {
        ++groups;
        continue;
      }
      const std::string_view form = rest.substr(1);
      const bool named =
          form.starts_with('\'') || form.starts_with("P<") ||
          (form.starts_with('<') && !form.starts_with("<=") && !form.starts_with("<!"));
      if (named) ++groups;
    }
  }
  return groups;
}

std::shared_ptr<const ir::HeaderNames> resolve_hidden_headers(const FastCgiSpec& spec) {
  ir::HeaderNames names(X_ACCEL_HEADERS.begin(), X_ACCEL_HEADERS.end());
  for (const std::string& name : spec.hide_headers) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const std::string& name : spec.pass_headers) std::erase(names, name);
  return std::make_shared<const ir::HeaderNames>(std::move(names));
}

Claimed apply(const Directive& d, FastCgiSpec& spec, proxy::ProxySpec& timeouts,
              ir::VarTable& vars) {
  if (!listed(IGNORED, d.name) && !listed(DIRECTIVES, d.name)) return Claim::NotMine;
  return lower(d, spec, timeouts, vars);
}

}  // namespace kiv::facade_conf::lower::fastcgi
