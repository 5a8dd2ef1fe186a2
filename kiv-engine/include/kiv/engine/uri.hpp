#pragma once

// The request path as every later step sees it ($uri, location matching, rewrites, file
// names): percent-escapes decoded once, dot segments resolved, repeated slashes collapsed.
//
// Control bytes. Decoding can produce bytes that the request line itself could not carry: an
// escape such as %0D%0A or %09 gives CR, LF or another byte below 0x20, and %7F gives DEL.
// They are kept in the normalized path, because locations, rewrites and file names match the
// decoded text. Such a path, and any text derived from it ($uri, $document_uri, captures,
// $request_filename, index and directory URIs), must never reach a response header or an
// upstream request unescaped, where CR and LF would split the head: whatever writes it
// there passes it through `escape_control_bytes` (or a stricter escaping such as the
// upstream URI escaping). The engine's own redirect targets already do.

#include <optional>
#include <string>
#include <string_view>

namespace kiv::engine::uri {

// The canonical form of a request-target path, or nothing when the path is refused (the
// request is answered 400 "invalid request path"): a path that is empty or does not begin
// with "/", a bad escape ("%" without two hexadecimal digits), a zero byte (escaped or not),
// bytes that are not UTF-8 after decoding, and a ".." that would climb above the root.
// "/a//b/./c/" gives "/a/b/c/", "/a/b/.." gives "/a/", "/a%2Fb" gives "/a/b".
std::optional<std::string> normalize_request_path(std::string_view path);
// The same written into `out`, whose capacity a caller can reuse from one request to the next;
// false (and `out` empty) when the path is refused.
bool normalize_request_path_into(std::string_view path, std::string& out);

namespace detail {
// The full normalization, without the shortcut for a path that is already in canonical form;
// the two must agree on every path.
bool normalize_request_path_general_into(std::string_view path, std::string& out);
}  // namespace detail

// True when `text` holds a byte below 0x20 or the byte 0x7F.
bool has_control_byte(std::string_view text) noexcept;

// `text` with each byte below 0x20 and each 0x7F written as "%" and two upper-case
// hexadecimal digits; every other byte is copied. Returns the text unchanged (one copy) when
// it holds no such byte.
std::string escape_control_bytes(std::string_view text);

}  // namespace kiv::engine::uri
