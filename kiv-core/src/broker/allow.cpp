#include "kiv/core/broker/allow.hpp"

#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "kiv/common/quoted.hpp"

namespace kiv::core::broker::allow {
namespace {

// Walks a path's components without allocating: "/" for the root, then every name between
// separators. A "." that is not the first component is no component.
class Components {
 public:
  explicit Components(std::string_view path) noexcept : rest_(path) {
    if (!rest_.empty() && rest_.front() == '/') {
      root_ = true;
    } else if (rest_ == "." || rest_.starts_with("./")) {
      // A leading "." of a relative path is kept, as the first component.
      dot_ = true;
      rest_.remove_prefix(1);
    }
  }

  std::optional<std::string_view> next() noexcept {
    if (root_) {
      root_ = false;
      return std::string_view("/");
    }
    if (dot_) {
      dot_ = false;
      return std::string_view(".");
    }
    for (;;) {
      while (!rest_.empty() && rest_.front() == '/') rest_.remove_prefix(1);
      if (rest_.empty()) return std::nullopt;
      const auto end = rest_.find('/');
      const std::string_view name = rest_.substr(0, end);
      rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end);
      if (name != ".") return name;
    }
  }

 private:
  std::string_view rest_;
  bool root_ = false;
  bool dot_ = false;
};

bool is_root(std::string_view path) noexcept {
  Components c(path);
  const auto first = c.next();
  return first == std::string_view("/") && !c.next();
}

// `prefix`'s components equal the first components of `path`.
bool is_prefix(std::string_view prefix, std::string_view path) noexcept {
  Components p(prefix), q(path);
  for (;;) {
    const auto a = p.next();
    if (!a) return true;
    const auto b = q.next();
    if (!b || *a != *b) return false;
  }
}

// The path without its last component, as written, or nothing for the root alone (or an
// empty path). Trailing separators and "." components are not components.
std::optional<std::string_view> parent(std::string_view path) noexcept {
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      if (path.empty()) path = "/";
      continue;
    }
    break;
  }
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();  // relative, one component
  std::string_view head = path.substr(0, slash);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return path.substr(0, 1);  // the root
  return head;
}

void push_into(std::vector<std::string>& list, std::string path) {
  if (path.empty() || is_root(path)) return;
  for (const auto& entry : list) {
    if (same_path(entry, path)) return;
  }
  list.push_back(std::move(path));
}

void sort_paths(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return path_less(a, b); });
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) noexcept {
  Components p(a), q(b);
  for (;;) {
    const auto x = p.next();
    const auto y = q.next();
    if (!x || !y) return !x && !y;
    if (*x != *y) return false;
  }
}

bool path_less(std::string_view a, std::string_view b) noexcept {
  Components p(a), q(b);
  for (;;) {
    const auto x = p.next();
    const auto y = q.next();
    if (!x || !y) return !x && y;
    // string_view compares bytes as unsigned.
    if (const int order = x->compare(*y); order != 0) return order < 0;
  }
}

bool permits(std::string_view path, std::span<const std::string> prefixes) noexcept {
  if (path.empty() || path.front() != '/') return false;
  Components c(path);
  while (const auto name = c.next()) {
    if (*name == "..") return false;
  }
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return is_prefix(prefix, path); });
}

std::string AllowList::encode() const {
  std::string out;
  auto add = [&out](char key, const std::string& path) {
    const std::string text = common::to_text_lossy(path);
    if (text.find_first_of(std::string_view("\n\0:", 3)) != std::string::npos) return;
    out += key;
    out += ':';
    out += text;
    out += '\n';
  };
  for (const auto& path : read_) add('r', path);
  for (const auto& path : append_) add('a', path);
  return out;
}

AllowList AllowList::decode(std::string_view text) {
  AllowList list;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view path = line.substr(colon + 1);
    if (path.empty() || path.front() != '/') continue;
    if (key == "r") {
      push_into(list.read_, std::string(path));
    } else if (key == "a") {
      push_into(list.append_, std::string(path));
    }
  }
  sort_paths(list.read_);
  sort_paths(list.append_);
  return list;
}

std::string AllowList::describe() const {
  std::string out;
  for (const auto& path : read_) out += "\n  read " + common::to_text_lossy(path);
  for (const auto& path : append_) out += "\n  append " + common::to_text_lossy(path);
  return out;
}

void Freeze::push(List list, std::string path) {
  push_into(list == List::Read ? lists_.read_ : lists_.append_, std::move(path));
}

void Freeze::add_parents(List list, std::string_view path) {
  if (path.empty() || path.front() != '/') return;
  if (const auto written = parent(path)) push(list, std::string(*written));
  if (path.find('\0') != std::string_view::npos) return;
  // The canonical form adds the directory a symbolic link leads into; a file that cannot be
  // resolved (missing, unreadable) has only its written parent, and that is not an error.
  const std::unique_ptr<char, decltype(&::free)> resolved(
      ::realpath(std::string(path).c_str(), nullptr), &::free);
  if (!resolved) return;
  if (const auto canonical = parent(resolved.get())) push(list, std::string(*canonical));
}

AllowList Freeze::finish() && {
  sort_paths(lists_.read_);
  sort_paths(lists_.append_);
  return std::move(lists_);
}

}  // namespace kiv::core::broker::allow
