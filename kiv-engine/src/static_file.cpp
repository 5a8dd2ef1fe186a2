#include "kiv/engine/static_file.hpp"

#include <charconv>
#include <variant>

#include "kiv/common/text.hpp"
#include "kiv/engine/gzip.hpp"
#include "kiv/engine/httpdate.hpp"

namespace kiv::engine::response {

namespace {

using common::trim_unicode_space;

// Whether the comma-separated If-None-Match list names `tag`: each element trimmed and
// stripped of a weak "W/" prefix, then compared byte for byte, quotes included.
bool list_names(std::string_view list, std::string_view tag) noexcept {
  while (true) {
    const std::size_t comma = list.find(',');
    std::string_view element = trim_unicode_space(list.substr(0, comma));
    if (element.starts_with("W/")) element.remove_prefix(2);
    if (element == tag) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string etag(const FileMeta& meta) {
  // A time before 1970 never gets here (callers pass no FileMeta then); if one did, its bits
  // would still make a stable tag.
  constexpr std::size_t HEX_DIGITS = 16;  // of a 64-bit value
  char buf[1 + HEX_DIGITS + 1 + HEX_DIGITS + 1];
  char* p = buf;
  *p++ = '"';
  // Each number's room ends where the next character goes.
  p = std::to_chars(p, p + HEX_DIGITS, static_cast<std::uint64_t>(meta.mtime), 16).ptr;
  *p++ = '-';
  p = std::to_chars(p, p + HEX_DIGITS, meta.size, 16).ptr;
  *p++ = '"';
  return std::string(buf, p);
}

void add_file_headers(HeaderList& headers, const Presentation& p,
                      const std::optional<FileMeta>& meta) {
  if (!header(headers, "content-type")) {
    std::optional<std::string_view> type;
    if (p.path) type = content_type_for(*p.path, p.types);
    headers.emplace_back("content-type", std::string(type.value_or(p.default_type)));
  }
  if (!header(headers, "accept-ranges")) headers.emplace_back("accept-ranges", "bytes");
  if (!meta) return;
  if (!header(headers, "last-modified")) {
    httpdate::Buffer buf;
    headers.emplace_back("last-modified", std::string(httpdate::format(meta->mtime, buf)));
  }
  if (!header(headers, "etag")) headers.emplace_back("etag", etag(*meta));
}

EngineResponse serve_file(HeaderList headers, std::string body, const Presentation& p,
                          const std::optional<FileMeta>& meta) {
  add_file_headers(headers, p, meta);
  EngineResponse out;
  out.headers = std::move(headers);
  out.body = std::move(body);
  out.status = 200;
  return out;
}

bool not_modified(std::optional<std::string_view> if_none_match,
                  std::optional<std::string_view> if_modified_since, std::string_view etag,
                  std::int64_t mtime, ir::IfModifiedSince policy) noexcept {
  if (if_none_match) {
    const std::string_view list = trim_unicode_space(*if_none_match);
    if (list != "*" && !list_names(list, etag)) return false;
  }
  if (!if_modified_since) return if_none_match.has_value();
  if (policy == ir::IfModifiedSince::Off) return false;
  const auto since = httpdate::parse(*if_modified_since);
  if (!since) return false;
  if (policy == ir::IfModifiedSince::Exact) return mtime == *since;
  return mtime <= *since;
}

bool none_match_satisfied(std::optional<std::string_view> if_none_match, bool has_if_modified_since,
                          std::optional<std::string_view> etag) noexcept {
  if (!if_none_match || has_if_modified_since) return false;
  const std::string_view list = trim_unicode_space(*if_none_match);
  if (list == "*") return true;
  if (!etag) return false;
  return list_names(list, *etag);
}

bool vary_applies(BodyFilterList filters, std::string_view content_type,
                  std::uint64_t size) noexcept {
  const auto* settings = filters.gzip();
  if (settings == nullptr || !settings->vary) return false;
  // Whatever the client accepts: every client gets the same header for the same file.
  gzip::GzipFacts facts;
  facts.content_type = content_type;
  facts.length = size;
  facts.status = 200;
  return gzip::is_eligible(gzip::config_of(*settings), facts);
}

}  // namespace kiv::engine::response
