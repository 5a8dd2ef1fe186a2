#include "kiv/engine/fastcgi.hpp"

namespace kiv::engine::fastcgi {

namespace {

bool on_boundary(std::string_view text, std::size_t pos) noexcept {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

}  // namespace

std::string_view document_root(std::string_view root) noexcept {
  if (root.ends_with('/')) root.remove_suffix(1);
  return root;
}

Split split(std::string_view uri, const ir::pattern::Pattern* split_path_info,
            std::optional<std::string_view> index) {
  Split out{std::string(uri), std::string()};
  if (split_path_info != nullptr) {
    // One list per thread: the ranges are read at once and the list keeps its capacity.
    thread_local ir::pattern::CaptureList ranges;
    if (split_path_info->capture_ranges(uri, ranges) && ranges.size() >= 3) {
      const auto& script = ranges[1];
      const auto& info = ranges[2];
      const auto clean = [&](const std::optional<ir::pattern::CaptureRange>& r) {
        return !r || (r->start <= r->end && r->end <= uri.size() && on_boundary(uri, r->start) &&
                      on_boundary(uri, r->end));
      };
      // A group cut inside a character (the expression matches bytes) would split the URI
      // into texts that are not UTF-8: the URI then stays whole.
      if (clean(script) && clean(info)) {
        if (script) out.script_name.assign(uri.substr(script->start, script->end - script->start));
        if (info) out.path_info.assign(uri.substr(info->start, info->end - info->start));
      }
    }
  }
  if (index && out.script_name.ends_with('/')) out.script_name += *index;
  return out;
}

}  // namespace kiv::engine::fastcgi
