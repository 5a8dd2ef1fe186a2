#pragma once

// The content phase: what the location the pipeline settled on answers with when no
// `try_files` decided it first. A fixed `return`, a proxied request, a FastCGI request, a
// static file with its directory handling (the redirect to the slash form, index files, the
// listing), or 404 for a location that produces nothing. It also holds the small steps every
// action-building step uses: the added response headers (`headers_of`, with `expires`), the
// body filters (`filters_of`), the mapping of a URI to a file (`resolve_for`), the escaping of
// upstream paths (`escape_uri`) and the proxy target and cache key.
//
// Everything the serving side needs is rendered here, so executing an action needs no
// variable context; the location's shared tables travel by reference count, and its body
// filters by reference into the model.
//
// Values that reach a header or an upstream request are checked: a rendered request target,
// upstream host, request or response header value or FastCGI parameter holding a control
// byte (CR, LF and NUL included) would let a client split the message it ends up in. Such a
// request is answered 500 with the reason in the action (`Respond::reason`), which the
// serving side logs; nothing of it is passed on.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/ctx.hpp"
#include "kiv/engine/headers.hpp"
#include "kiv/engine/static_path.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::phases {

// The permanent redirect of a directory requested without its trailing slash.
inline constexpr std::uint16_t DIRECTORY_REDIRECT_STATUS = 301;
// `expires max`: this max-age, and this date (2037-12-31 23:55:55 UTC) as the expiry.
inline constexpr std::string_view EXPIRES_MAX_AGE = "max-age=315360000";
inline constexpr std::int64_t EXPIRES_MAX_UNIX_SECS = 2145916555;
// `expires epoch`: the expiry date is this second.
inline constexpr std::int64_t EXPIRES_EPOCH_UNIX_SECS = 1;

// The answer of `location` for the current URI at `depth`.
Action content(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth, const ir::Location& location);

// The response headers a location adds, in order: each `add_header` with its value rendered,
// and each `expires` as "cache-control" and "expires" (off adds nothing; epoch "no-cache" and
// the date of second 1; max the constants above; N seconds "max-age=N" and the date N seconds
// after the second the request started, saturating).
HeaderList headers_of(std::span<const ir::phase::HeaderOp> ops, vars::VarContext& vars,
                      std::uint64_t start_unix_ms);

// The location's body filters for this request: the configured list by reference, and the
// sub filter's pattern and replacement rendered when their templates hold variables.
BodyFilters filters_of(std::span<const ir::phase::BodyFilter> filters, vars::VarContext& vars);

// The file-system path of `uri` under the rendered `root` of `location`. With `alias` in a
// regular-expression location the alias names the file itself; otherwise the location's match
// text ("/" for a regular expression) is the prefix an alias replaces.
Expected<std::string, static_path::ResolveError> resolve_for(const ir::Location& location,
                                                             std::string_view root, bool alias,
                                                             std::string_view uri);
// The same into `out`, whose room is reused.
Expected<void, static_path::ResolveError> resolve_for_into(std::string& out,
                                                           const ir::Location& location,
                                                           std::string_view root, bool alias,
                                                           std::string_view uri);

// `text` with every byte below 0x20, 0x7F and above, and each of space " # % < > ? \ ^ ` { | }
// written as "%" and two upper-case hexadecimal digits.
std::string escape_uri(std::string_view text);

// `text`, with "/" appended unless it already ends in one.
std::string ensure_trailing_slash(std::string_view text);

// The text a location's match kind gives for mapping and cutting paths: the exact or prefix
// text, "/" for a regular expression.
std::string_view match_text(const ir::Location& location) noexcept;

// The request target sent to the upstream of a `proxy_pass` location: the request target as
// received when nothing rewrote the request and `proxy_pass` has no URI part; the rendered
// URI part alone for a variable target with one; otherwise the path (the URI part in place
// of the location's match text, or the current URI) escaped when the request was rewritten
// or its target held an escape, with "?" and the arguments when there are any.
std::string proxy_request_target(const Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                                 const ir::Location& location,
                                 const ir::phase::content_handler::Proxy& proxy);

// The response-cache key: the rendered `proxy_cache_key`, or, when that template is empty,
// the scheme, the destination's host text and the request target as received, joined.
std::string cache_key(const ir::CacheConfig& cache, vars::VarContext& vars, std::string_view scheme,
                      std::string_view host_text, std::string_view request_uri);

// Whether `value` may be written into a header field: no byte below 0x20 other than the tab,
// and no DEL. (A request target must hold no control byte at all: `uri::has_control_byte`.)
bool is_safe_header_value(std::string_view value) noexcept;

// The first added header whose value may not be written, or null.
const Header* first_unsafe_header(const HeaderList& headers) noexcept;

// Renders `location`'s added headers (`headers_of`) into `out` for an answer that carries
// them. When one of them may not be written, the refusal to answer with instead.
std::optional<Action> render_added_headers(const ir::Location& location, vars::VarContext& vars,
                                           std::uint64_t start_unix_ms, HeaderList& out);

// The file `path` of `location`, whose last stat answered File: with the location's added
// headers, body filters, byte-range and conditional-request settings and types.
Action file_answer(const ir::Location& location, vars::VarContext& vars,
                   std::uint64_t start_unix_ms, std::string path);

// The answer for the directory `dir` of a static location: the first index name whose URI
// (`uri_base` followed by the rendered name, mapped as the location maps URIs, its alias
// included) names a file becomes the current URI and re-enters the location pass one level
// deeper; without one, the listing of `dir` at `listing_uri` when `autoindex` is on, else 403.
// `root` is the location's rendered root.
Action directory_answer(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                        const ir::Location& location,
                        const ir::phase::content_handler::Static& handler, std::string_view root,
                        std::string dir, std::string_view uri_base, std::string listing_uri);

// The 500 answer to a request whose rendered values may not be passed on, with the reason the
// serving side logs.
Action refuse(std::string reason);

}  // namespace kiv::engine::phases
