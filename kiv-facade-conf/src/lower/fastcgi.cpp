#include "kiv/facade_conf/lower/fastcgi.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::facade_conf::lower::fastcgi {
namespace {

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

// The FastCGI directives whose lowering is still to be written.
constexpr auto PENDING = std::to_array<std::string_view>({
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

}  // namespace

std::shared_ptr<const ir::HeaderNames> resolve_hidden_headers(const FastCgiSpec& spec) {
  ir::HeaderNames names(X_ACCEL_HEADERS.begin(), X_ACCEL_HEADERS.end());
  for (const std::string& name : spec.hide_headers) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  for (const std::string& name : spec.pass_headers) std::erase(names, name);
  return std::make_shared<const ir::HeaderNames>(std::move(names));
}

Claimed apply(const Directive& d, FastCgiSpec& /*spec*/, proxy::ProxySpec& /*timeouts*/,
              ir::VarTable& /*vars*/) {
  if (std::find(IGNORED.begin(), IGNORED.end(), d.name) != IGNORED.end()) return Claim::Handled;
  return refuse_pending(d, PENDING);
}

}  // namespace kiv::facade_conf::lower::fastcgi
