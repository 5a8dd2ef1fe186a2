// The directives valid in every http, server and location block.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>

#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/tree.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

namespace ek = lower_error_kind;

// Tuning that this server does its own way; accepted at every level so that existing
// configurations keep loading.
constexpr auto IGNORED = std::to_array<std::string_view>({
    "charset",
    "sendfile",
    "tcp_nopush",
    "tcp_nodelay",
    "proxy_buffers",
    "output_buffers",
    "proxy_buffer_size",
    "types_hash_max_size",
    "proxy_busy_buffers_size",
    "client_body_buffer_size",
    "client_header_buffer_size",
    "large_client_header_buffers",
    "proxy_temp_path",
    "proxy_temp_file_write_size",
    "proxy_max_temp_file_size",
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

// Directives of every level whose lowering is still to be written. Each is refused by name
// until then: dropping one would serve something other than what the configuration says.
constexpr auto PENDING = std::to_array<std::string_view>({
    // response cache
    "proxy_cache",
    "proxy_cache_key",
    "proxy_cache_valid",
    "proxy_cache_methods",
    "proxy_cache_min_uses",
    "proxy_cache_use_stale",
    "proxy_cache_lock",
    "proxy_cache_revalidate",
    "proxy_cache_background_update",
    "proxy_cache_lock_timeout",
    "proxy_cache_lock_age",
    // proxy
    "proxy_pass",
    "proxy_set_header",
    "proxy_http_version",
    "proxy_pass_request_body",
    "proxy_read_timeout",
    "proxy_connect_timeout",
    "proxy_send_timeout",
    "proxy_next_upstream",
    "proxy_next_upstream_tries",
    "proxy_next_upstream_timeout",
    "proxy_redirect",
    "proxy_hide_header",
    "proxy_pass_header",
    "proxy_ignore_headers",
    "proxy_intercept_errors",
    "client_max_body_size",
    // FastCGI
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
    // substitution, compression, static files
    "sub_filter",
    "sub_filter_types",
    "sub_filter_once",
    "sub_filter_last_modified",
    "gzip",
    "gzip_vary",
    "gzip_types",
    "gzip_min_length",
    "gzip_comp_level",
    "gzip_proxied",
    "gzip_http_version",
    "gzip_disable",
    "gzip_buffers",
    "root",
    "alias",
    "index",
    "autoindex",
    "types",
    "default_type",
    "max_ranges",
    "if_modified_since",
    "absolute_redirect",
    "port_in_redirect",
    "server_name_in_redirect",
    "server_tokens",
    // access
    "allow",
    "deny",
    "satisfy",
    "auth_basic",
    "auth_basic_user_file",
    "auth_request",
    "auth_request_set",
    // response headers and error pages
    "add_header",
    "expires",
    "error_page",
    // logs
    "access_log",
    // time-outs, keep-alive, file I/O gate, resolver
    "keepalive_timeout",
    "keepalive_requests",
    "send_timeout",
    "client_header_timeout",
    "client_body_timeout",
    "kiv_file_io_timeout",
    "kiv_file_io_concurrency",
    "resolver",
    "resolver_timeout",
    // TLS toward upstreams
    "proxy_ssl_verify",
    "proxy_ssl_server_name",
    "proxy_ssl_trusted_certificate",
    "proxy_ssl_name",
    "proxy_ssl_verify_depth",
    "proxy_ssl_certificate",
    "proxy_ssl_certificate_key",
    "proxy_ssl_protocols",
    "proxy_ssl_ciphers",
    "proxy_ssl_session_reuse",
    // TLS termination
    "ssl_certificate",
    "ssl_certificate_key",
    "ssl_protocols",
    "ssl_ciphers",
    "ssl_session_cache",
});

bool listed(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

void Walk::apply_common(const Directive& d, Inherited& settings) {
  const std::string_view name = d.name;
  if (name == "error_log") {
    // In a server or location block: that block's request-time error log.
    auto log = access::lower_error_log(d);
    if (log) {
      settings.error_log = std::move(*log);
    } else {
      errors.push_back(std::move(log).error());
    }
    return;
  }
  if (listed(IGNORED, name)) return;
  if (listed(PENDING, name) || name.starts_with("ssl_") || name.starts_with("proxy_ssl_")) {
    err(d, not_supported_yet(name));
    return;
  }
  err(d,
      ek::Message{fmt::format("{} is not supported; see docs/design/02-config-facade.md", name)});
}

}  // namespace kiv::facade_conf::lower::tree
