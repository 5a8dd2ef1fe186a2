#pragma once

// Path texts taken apart by components, without touching the file system.

#include <string_view>

namespace kiv::facade_conf::detail {

// Drops trailing separators and trailing "." components, which name nothing further.
constexpr std::string_view trim_tail(std::string_view p) noexcept {
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 1 && p.ends_with("/.")) {
      p.remove_suffix(1);
    } else {
      return p;
    }
  }
}

// The last component of a trimmed path.
constexpr std::string_view last_component(std::string_view trimmed) noexcept {
  const auto slash = trimmed.rfind('/');
  return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// What precedes the last component of a trimmed path: empty for a bare name, "/" for a name
// directly under the root.
constexpr std::string_view directory_part(std::string_view trimmed) noexcept {
  const auto slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view dir = trim_tail(trimmed.substr(0, slash));
  return dir.empty() ? std::string_view("/") : dir;
}

}  // namespace kiv::facade_conf::detail
