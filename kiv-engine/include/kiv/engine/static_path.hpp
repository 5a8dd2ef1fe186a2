#pragma once

// Maps a request URI onto the file system under a `root` or an `alias`. The URI is the
// engine's current URI, already normalized once; the mapping resolves dot segments again
// because rewrites and error pages can set a URI that was never normalized, and it refuses
// any path that would climb above its base.

#include <cstdint>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"

namespace kiv::engine::static_path {

class ResolveError {
 public:
  enum class Kind : std::uint8_t {
    // The URI is not a clean absolute path: empty, not beginning with "/", or climbing above
    // its base. The content phase answers 403.
    Invalid,
    // Under `alias`, the URI no longer begins with the location's prefix (a rewrite moved it
    // away). The content phase answers 500.
    OutsideAlias,
  };

  explicit ResolveError(Kind kind) noexcept : kind_(kind) {}
  Kind kind() const noexcept { return kind_; }
  std::string_view message() const noexcept;

  friend bool operator==(const ResolveError&, const ResolveError&) = default;

 private:
  Kind kind_;
};

// The file-system path of `uri` under `base` (the rendered `root` or `alias`). With `alias`
// the location prefix is cut off the URI first, compared byte for byte and without regard to
// segment boundaries (prefix "/img" takes "/imgx.png" to "x.png").
Expected<std::string, ResolveError> resolve(std::string_view base, bool alias,
                                            std::string_view location_prefix, std::string_view uri);
// The same into `out`, whose room is reused (left unspecified on an error).
Expected<void, ResolveError> resolve_into(std::string& out, std::string_view base, bool alias,
                                          std::string_view location_prefix, std::string_view uri);

// `uri` as a relative path: empty and "." segments dropped, ".." removing the segment before
// it, no leading "/", and a trailing "/" kept when `uri` ends in "/" ("/a/./b/" gives "a/b/",
// "/" stays "/"). Refused when a ".." has nothing to remove.
Expected<std::string, ResolveError> normalize(std::string_view uri);
Expected<void, ResolveError> normalize_into(std::string& out, std::string_view uri);

// `base` and `relative` with exactly one "/" between them; an empty `relative` gives `base`
// with a trailing "/".
std::string join(std::string_view base, std::string_view relative);
void join_into(std::string& out, std::string_view base, std::string_view relative);

}  // namespace kiv::engine::static_path
