#include "kiv/facade_conf/lower/static_files.hpp"

#include <array>
#include <string_view>

namespace kiv::facade_conf::lower::static_files {
namespace {

// The directives of each handler whose lowering is still to be written.
constexpr auto SUB_PENDING = std::to_array<std::string_view>({
    "sub_filter",
    "sub_filter_types",
    "sub_filter_once",
    "sub_filter_last_modified",
});

constexpr auto GZIP_PENDING = std::to_array<std::string_view>({
    "gzip",
    "gzip_vary",
    "gzip_types",
    "gzip_min_length",
    "gzip_comp_level",
    "gzip_proxied",
    "gzip_http_version",
    "gzip_disable",
    "gzip_buffers",
});

constexpr auto FILES_PENDING = std::to_array<std::string_view>({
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
});

}  // namespace

Claimed apply_sub(tree::Walk& /*walk*/, const Directive& d, SubSpec& /*sub*/) {
  return refuse_pending(d, SUB_PENDING);
}

Claimed apply_gzip(tree::Walk& /*walk*/, const Directive& d, GzipSpec& /*gzip*/) {
  return refuse_pending(d, GZIP_PENDING);
}

Claimed apply(tree::Walk& /*walk*/, const Directive& d, StaticSpec& /*files*/,
              ir::VarTable& /*vars*/) {
  return refuse_pending(d, FILES_PENDING);
}

}  // namespace kiv::facade_conf::lower::static_files
