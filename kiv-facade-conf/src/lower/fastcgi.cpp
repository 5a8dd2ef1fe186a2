#include "kiv/facade_conf/lower/fastcgi.hpp"

#include <algorithm>
#include <array>
#include <string_view>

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

}  // namespace

Claimed apply(const Directive& d, FastCgiSpec& /*spec*/, proxy::ProxySpec& /*timeouts*/,
              ir::VarTable& /*vars*/) {
  if (std::find(IGNORED.begin(), IGNORED.end(), d.name) != IGNORED.end()) return Claim::Handled;
  return refuse_pending(d, PENDING);
}

}  // namespace kiv::facade_conf::lower::fastcgi
