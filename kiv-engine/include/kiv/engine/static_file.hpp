#pragma once

// The response steps of a static file: its headers (content type, accept-ranges,
// last-modified and entity tag), the decision whether a conditional request is answered 304,
// and whether `gzip_vary` adds a vary header to it. Request handling opens, streams and
// range-cuts the file and sends the 304 itself; it calls these pure functions for the
// decisions. They belong with the rest of the engine's response construction (response.hpp),
// whose content-type helpers they use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/engine/headers.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::response {

// The validators of one file, from its metadata. Request handling passes none when the
// modification time cannot be read or lies before 1970; the file then gets neither
// last-modified nor an entity tag.
struct FileMeta {
  std::int64_t mtime = 0;  // whole seconds since 1970-01-01 00:00:00 UTC
  std::uint64_t size = 0;  // bytes
  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// The file's strong entity tag: a double quote, `mtime` and `size` in lower-case hexadecimal
// joined by "-", a double quote ("6553f100-400" in quotes for 1700000000 s and 1024 bytes).
std::string etag(const FileMeta& meta);

// Appends the headers of a file answer that `headers` (the location's added headers) does not
// hold yet, in this order: content-type (by the extension of the presentation's path, else
// its default type), accept-ranges "bytes", and with `meta` last-modified and etag. A header
// the configuration added under one of these names wins; nothing is replaced.
void add_file_headers(HeaderList& headers, const Presentation& presentation,
                      const std::optional<FileMeta>& meta);

// The 200 answer of a file already read whole into `body`, with the headers of
// `add_file_headers`.
EngineResponse serve_file(HeaderList headers, std::string body, const Presentation& presentation,
                          const std::optional<FileMeta>& meta);

// Whether a file answer becomes 304. `if_none_match` must hold "*" or list the file's tag
// (weak "W/" forms count); `if_modified_since` must, by `policy`, show the file unchanged
// (`Exact`: same second; `Before`: not later; `Off`: never). When both headers are present both
// must pass; when neither is, the file is sent. A date that does not parse never gives 304.
bool not_modified(std::optional<std::string_view> if_none_match,
                  std::optional<std::string_view> if_modified_since, std::string_view etag,
                  std::int64_t mtime, ir::IfModifiedSince policy) noexcept;

// Whether an answer the engine made itself (a cached or generated 200) becomes 304 by
// If-None-Match alone: never when the request also carries If-Modified-Since; always for "*";
// otherwise when the list names `etag`.
bool none_match_satisfied(std::optional<std::string_view> if_none_match, bool has_if_modified_since,
                          std::optional<std::string_view> etag) noexcept;

// Whether a file of `content_type` and `size` bytes gets ("vary", "Accept-Encoding"): the
// location's first gzip filter has `gzip_vary` on and would find the file eligible for
// compression (whatever the client accepts, so every client gets the same header).
bool vary_applies(BodyFilterList filters, std::string_view content_type,
                  std::uint64_t size) noexcept;

}  // namespace kiv::engine::response
