#pragma once

// The zones an http block declares for the whole configuration: request-rate zones
// (`limit_req_zone`, checked by `limit_req`) and response-cache zones (`proxy_cache_path`,
// used by `proxy_cache`), with the readers of their sizes and rates.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::facade_conf::lower {

namespace access {

// A zone size as `limit_req_zone` writes it: an unsigned decimal number with an optional
// leading "+", optionally followed by "k"/"K" (1024) or "m"/"M" (1048576). There is no "g": a
// rate zone that large is a typo. Nothing when the text does not read or the product does not
// fit in 64 bits.
std::optional<std::uint64_t> parse_size(std::string_view text) noexcept;

// A request rate "Nr/s" or "Nr/m" (lower case; N an unsigned decimal with an optional "+", not
// 0) in thousandths of a request per second, rounded down: 10r/s is 10000, 30r/m is 500, 1r/m
// is 16. Nothing for any other text, and when N times 1000 does not fit in 64 bits.
std::optional<std::uint64_t> kiv_engine_rate(std::string_view text) noexcept;

// `limit_req_zone KEY zone=NAME:SIZE rate=RATE`: one request-rate zone. The key may hold
// variables.
Expected<ir::LimitReqZone, LowerError> lower_limit_req_zone(const Directive& d, ir::VarTable& vars);

}  // namespace access

namespace tree {

// `proxy_cache_path PATH keys_zone=NAME:SIZE [inactive=TIME] [max_size=SIZE] ...`: one cache
// zone. The cache lives in memory, so the path is kept as written and not looked at, and the
// options about files on disk (levels=, use_temp_path=, manager_*) are accepted and not read.
Expected<ir::CacheZone, LowerError> lower_cache_path(const Directive& d);

}  // namespace tree

}  // namespace kiv::facade_conf::lower
