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

namespace {

// Whether `uri` has no "." or ".." segment and no empty one past a leading "/" (a trailing
// "/" is kept by normalizing, so it does not count as an empty segment). What is left of a URI
// under an alias may start without a "/": its first segment is looked at too.
bool plain_uri(std::string_view uri) noexcept {
  const char* const p = uri.data();
  const std::size_t n = uri.size();
  if (n > 0 && p[0] == '.' && (n == 1 || p[1] == '/' || (p[1] == '.' && (n == 2 || p[2] == '/')))) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != '/') continue;
    if (i + 1 == n) return true;
    const char next = p[i + 1];
    if (next == '/') return false;
    if (next != '.') continue;
    if (i + 2 == n || p[i + 2] == '/') return false;
    if (p[i + 2] == '.' && (i + 3 == n || p[i + 3] == '/')) return false;
  }
  return true;
}

}  // namespace

Expected<void, ResolveError> normalize_into(std::string& out, std::string_view uri) {
  // Kept segments are written with a "/" after each, so ".." can cut back to the previous
  // "/"; the final separator goes again unless the URI ended in "/".
  out.clear();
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
  return {};
}

Expected<std::string, ResolveError> normalize(std::string_view uri) {
  std::string out;
  KIV_TRY(normalize_into(out, uri));
  return out;
}

std::string join(std::string_view base, std::string_view relative) {
  std::string out;
  join_into(out, base, relative);
  return out;
}

void join_into(std::string& out, std::string_view base, std::string_view relative) {
  out.clear();
  out.reserve(base.size() + relative.size() + 1);
  out += base;
  if (!base.empty() && base.back() == '/') {
    if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  } else if (relative.empty() || relative.front() != '/') {
    out += '/';
  }
  out += relative;
}

Expected<std::string, ResolveError> resolve(std::string_view base, bool alias,
                                            std::string_view location_prefix,
                                            std::string_view uri) {
  std::string out;
  KIV_TRY(resolve_into(out, base, alias, location_prefix, uri));
  return out;
}

Expected<void, ResolveError> resolve_into(std::string& out, std::string_view base, bool alias,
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
  // Nearly every URI has nothing to normalize, and then joining it as it stands gives what
  // the normalized form would: the base and the URI with one "/" between them.
  if (plain_uri(uri)) {
    join_into(out, base, uri);
    return {};
  }
  // The relative path is only a step on the way: the thread's scratch keeps its room.
  thread_local std::string relative;
  KIV_TRY(normalize_into(relative, uri));
  join_into(out, base, relative);
  return {};
}

}  // namespace kiv::engine::static_path
