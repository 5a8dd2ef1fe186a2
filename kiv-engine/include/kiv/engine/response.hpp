#pragma once

// Turns an answer that the engine made itself (a `return`, a redirect, an error status) into
// the status, header list and body the client receives, and owns the texts every error
// answer shares: the reason phrases and the HTML error page signed with the server
// signature. Also rewrites the Location and Refresh headers of proxied answers by the
// `proxy_redirect` rules. Every function is pure and never fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/engine/body_filters.hpp"
#include "kiv/engine/gzip.hpp"
#include "kiv/engine/headers.hpp"
#include "kiv/engine/subfilter.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::response {

// A borrowed content-type table; the default one is empty. It points at the table rather than
// at its entries so that a lookup uses the table's index.
class TypeList {
 public:
  TypeList() noexcept = default;
  TypeList(const ir::TypeTable& table) noexcept  // NOLINT(google-explicit-constructor)
      : table_(&table) {}
  // The table's type for `extension` (in any case), if it has one.
  std::optional<std::string_view> find(std::string_view extension) const noexcept {
    return table_ ? table_->find(extension) : std::nullopt;
  }

 private:
  const ir::TypeTable* table_ = nullptr;
};

// (prefix, replacement) pairs of `proxy_redirect`, tried in order.
using RedirectRuleList = std::span<const std::pair<std::string, std::string>>;

// What the response builders need besides the answer itself, built by request handling for
// each response. It borrows every text (from the request, the action and the configuration)
// and lives no longer than the request.
struct Presentation {
  // The content type when no other rule gives one: the action's default type.
  std::string_view default_type = "text/plain";
  // The host of absolute redirects: the validated request host, else the listener's local
  // address as text, else "localhost".
  std::string_view host;
  std::string_view server_name;  // of the selected server; may be empty
  std::string_view scheme;       // "http" or "https"
  std::string_view signature;    // "kiv", or "kiv/0.1.0" when the version is published
  TypeList types;                // the action's type list
  // The request path; when present its extension chooses the content type of a body.
  std::optional<std::string_view> path;
  std::uint16_t port = 0;  // of the listener; 0 when unknown
  ir::RedirectPolicy redirect;
};

struct EngineResponse {
  HeaderList headers;  // in the order they are sent
  std::string body;    // empty when the response has none
  std::uint16_t status = 200;
};

// The statuses whose responses keep the location's added headers; others keep only the
// protocol headers among them.
inline constexpr std::uint16_t KEEP_ADDED_STATUSES[] = {200, 201, 204, 206, 301, 302,
                                                        303, 304, 307, 308, 416};

// Builds the response for `status`: drops the added headers that the status does not keep,
// appends the redirect target as "location" (made absolute by the redirect policy), and sets
// the body and content type. A status of 300 or more (other than 304) without a body, or with
// an empty one, gets the HTML error page; 204 and 304 never carry a body.
EngineResponse respond(std::uint16_t status, HeaderList headers, std::optional<std::string> body,
                       std::optional<std::string> location, const Presentation& presentation);

// Takes back the header list of an answer that has been built, emptied, as the room of the
// thread's next respond(): most answers come with no header of their own, and the content type
// alone would otherwise allocate a list for every one. Keeps one list of a few entries.
void give_back_headers(HeaderList headers) noexcept;

bool keep_added_headers(std::uint16_t status) noexcept;
// "etag", "vary", "allow", "location", "retry-after", "content-type", "www-authenticate" and
// "content-encoding", in any letter case: headers that every status keeps.
bool is_protocol_header(std::string_view name) noexcept;
// True for 300 and above, except 304.
bool has_default_body(std::uint16_t status) noexcept;
// The phrase of the error page's title and heading ("Not Found"); "Error" for a status
// without one.
std::string_view reason_phrase(std::uint16_t status) noexcept;

// The default HTML error page of `status`, with `signature` as its footer.
std::string error_page(std::uint16_t status, std::string_view signature);
// The error page with an explanation: `reason` in the title and in a line under the heading,
// inserted as it stands (callers pass fixed texts of their own).
std::string error_page_with_reason(std::uint16_t status, std::string_view reason,
                                   std::string_view signature);

// The Location value of a redirect to `target` under the presentation's redirect policy: a
// target beginning with "/" becomes scheme://host[:port]target while `absolute_redirect` is
// on (the port only with `port_in_redirect` and when it is not the scheme's default); any
// other target is returned as it is.
std::string absolute(std::string_view target, const Presentation& presentation);

// Whether `headers` has an entry named `name` (ASCII case-insensitive).
bool header(const HeaderList& headers, std::string_view name) noexcept;

// Rewrites, in place, the "location" values (then made absolute) and the url parameter of
// the "refresh" values of a proxied answer by the first rule whose prefix begins the value.
void rewrite_proxy_redirects(HeaderList& headers, RedirectRuleList rules,
                             const Presentation& presentation);
// The replacement of the first rule whose prefix begins `value` (case-sensitive), followed
// by the rest of `value`; nothing when no rule matches. An empty prefix matches every value.
std::optional<std::string> rewrite_prefix(std::string_view value, RedirectRuleList rules);
// The position just after the first "url=" (any letter case) of a Refresh value.
std::optional<std::size_t> find_url_param(std::string_view value) noexcept;

// The lower-cased extension of the last segment of `path` (after its last "."); nothing when
// the last segment has no ".". A path ending in "." has the empty extension.
std::optional<std::string> extension_of(std::string_view path);
// The type of `path`'s extension from the built-in table (html, gif, jpg).
std::optional<std::string_view> builtin_type(std::string_view path) noexcept;
// The type of `path`'s extension: the first entry of `types` for it, else the built-in one.
// The view points into `types` or into static storage.
std::optional<std::string_view> content_type_for(std::string_view path, TypeList types) noexcept;

// ---------------------------------------------------------------------------------------------
// Body filters: sub_filter first, then gzip. Each has a head step, which decides from the
// response head and edits it, and gives the streaming filter the body then goes through; and
// a whole-body form for answers already in memory (engine-made answers, listings), a thin
// wrapper over the same steps.

// The location's body filters, with the sub filter's texts for the request.
using engine::BodyFilterList;

// Whether the location's first sub filter applies to a response of `content_type`: its media
// type (before any ";", trimmed) is "text/html" or one of the filter's types, in any letter
// case. False without a sub filter.
bool sub_would_apply(BodyFilterList filters, std::optional<std::string_view> content_type) noexcept;

// The head step of sub_filter. When the location's first sub filter is active (a non-empty
// literal pattern, a literal or empty replacement) and applies to the first content-type of
// `headers`, removes the headers that the new body makes wrong (content-length,
// accept-ranges, etag, and last-modified unless `sub_filter_last_modified` is on) and gives
// the filter the body must go through; otherwise leaves `headers` alone and gives nothing.
std::optional<subfilter::SubFilter> begin_sub(HeaderList& headers, BodyFilterList filters);

// `response` with sub_filter applied to its whole body (see `begin_sub`).
EngineResponse maybe_sub(EngineResponse response, BodyFilterList filters);

// The head step of gzip for a response of `status` whose body is `length` bytes long
// (nothing when unknown; a body that sub_filter rewrites counts as unknown). Appends
// ("vary", "Accept-Encoding") when `gzip_vary` is on, the response is eligible and has no vary
// yet, whether or not it is compressed. When it is compressed, appends ("content-encoding",
// "gzip"), removes accept-ranges and gives the compressor the body must go through; the
// entity tag and last-modified stay. Gives nothing (and leaves those alone) otherwise, or
// when the compressor cannot be made.
std::optional<gzip::Compressor> begin_gzip(HeaderList& headers, std::uint16_t status,
                                           std::optional<std::uint64_t> length,
                                           BodyFilterList filters,
                                           const gzip::GzipRequest& request);

// `response` with gzip applied to its whole body (see `begin_gzip`). On a compression error
// the body goes out uncompressed.
EngineResponse maybe_gzip(EngineResponse response, BodyFilterList filters,
                          const gzip::GzipRequest& request);
// The same for a generated body (a directory listing), whose length counts as unknown so
// that `gzip_min_length` does not apply.
EngineResponse maybe_gzip_generated(EngineResponse response, BodyFilterList filters,
                                    const gzip::GzipRequest& request);

// Whether a whole-file answer (status 200, `size` bytes, `content_type`, with last-modified
// and entity tag) would be compressed for this request.
bool file_would_gzip(BodyFilterList filters, const gzip::GzipRequest& request,
                     std::string_view content_type, std::uint64_t size) noexcept;

}  // namespace kiv::engine::response
