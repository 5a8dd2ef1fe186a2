#include "kiv/engine/static_path.hpp"

namespace kiv::engine::static_path {

std::string_view ResolveError::message() const noexcept {
  switch (kind_) {
    case Kind::Invalid:
      return "invalid path";
    case Kind::OutsideAlias:
      return "uri outside the alias prefix";
  }
  return "invalid path";
}

Expected<std::string, ResolveError> normalize(std::string_view uri) {
  // Kept segments are written with a "/" after each, so ".." can cut back to the previous
  // "/"; the final separator goes again unless the URI ended in "/".
  std::string out;
  out.reserve(uri.size() + 1);
  std::size_t kept = 0;
  std::size_t begin = 0;
  while (begin <= uri.size()) {
    std::size_t end = uri.find('/', begin);
    if (end == std::string_view::npos) end = uri.size();
    const std::string_view segment = uri.substr(begin, end - begin);
    begin = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept == 0) return std::unexpected(ResolveError(ResolveError::Kind::Invalid));
      out.pop_back();
      out.resize(out.rfind('/') + 1);  // npos + 1 is 0: back to empty
      --kept;
      continue;
    }
    out += segment;
    out += '/';
    ++kept;
  }
  if (!out.empty()) out.pop_back();
  if (!uri.empty() && uri.back() == '/') out += '/';
  return out;
}

std::string join(std::string_view base, std::string_view relative) {
  std::string out;
  out.reserve(base.size() + relative.size() + 1);
  out += base;
  if (!base.empty() && base.back() == '/') {
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  } else if (relative.empty() || relative.front() != '/') {
    out += '/';
  }
  out += relative;
  return out;
}

Expected<std::string, ResolveError> resolve(std::string_view base, bool alias,
                                            std::string_view location_prefix,
                                            std::string_view uri) {
  if (uri.empty() || uri.front() != '/') {
    return std::unexpected(ResolveError(ResolveError::Kind::Invalid));
  }
  if (alias) {
    if (!uri.starts_with(location_prefix)) {
      return std::unexpected(ResolveError(ResolveError::Kind::OutsideAlias));
    }
    uri.remove_prefix(location_prefix.size());
  }
  const std::string relative = KIV_TRY(normalize(uri));
  return join(base, relative);
}

}  // namespace kiv::engine::static_path
