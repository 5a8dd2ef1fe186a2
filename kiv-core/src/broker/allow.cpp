#include "kiv/core/broker/allow.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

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

bool has_dot_dot(std::string_view path) noexcept {
  Components c(path);
  while (const auto name = c.next()) {
    if (*name == "..") return true;
  }
  return false;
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

// Links the broker's walk follows: only those its own user made. The walk runs as root on every
// configuration the broker reads, and the serving process asks for those reads; a link the
// serving user planted in a directory it may write (a log directory it owns, say) must not
// make the broker enter wherever that link points.
// A second name of a link owned by the broker's user can be made by anyone who may write a
// directory, where the kernel does not protect hard links: only a link with one name is its own.
bool trusted_link(const struct stat& link) noexcept {
  return link.st_uid == ::geteuid() && link.st_nlink == 1;
}

// Symbolic links followed while resolving one directory, as the kernel allows.
constexpr int MAX_DIRECTORY_LINKS = 40;

// The real path of the directory `dir` (absolute, without ".." components), its symbolic links
// followed as the kernel does, or nothing when a component is missing, is not a directory, or
// is a link that is not trusted.
std::optional<std::string> real_directory(std::string_view dir) {
  std::vector<std::string> pending;  // the components still to walk, the next one last
  const auto queue = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    Components c(text);
    while (const auto name = c.next()) {
      if (*name != "/") parts.emplace_back(*name);
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  queue(dir);
  std::string out;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
      continue;
    }
    const std::string next = out + "/" + name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) {
      out = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode) || !trusted_link(st) || ++links > MAX_DIRECTORY_LINKS) {
      return std::nullopt;
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
    if (n <= 0) return std::nullopt;
    const std::string_view text(target, static_cast<std::size_t>(n));
    if (text.front() == '/') out.clear();
    queue(text);
  }
  return out.empty() ? std::string("/") : out;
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

bool permits(std::string_view path, std::span<const std::string> files) noexcept {
  if (path.empty() || path.front() != '/' || has_dot_dot(path) || is_root(path)) return false;
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& file) { return same_path(file, path); });
}

std::string link_target(std::string_view dir, std::string_view target) {
  std::string joined =
      target.starts_with('/') ? std::string(target) : std::string(dir) + "/" + std::string(target);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

AllowList AllowList::join(const AllowList& a, const AllowList& b) {
  AllowList out = a;
  for (const auto& path : b.read_) push_into(out.read_, path);
  for (const auto& path : b.append_) push_into(out.append_, path);
  sort_paths(out.read_);
  sort_paths(out.append_);
  return out;
}

void Freeze::push(List list, std::string path) {
  push_into(list == List::Read ? lists_.read_ : lists_.append_, std::move(path));
}

void Freeze::add_file(List list, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos ||
      has_dot_dot(path)) {
    return;
  }
  push(list, std::string(path));
  // The broker's open, step by step: the directory of each hop as the kernel resolves it, with
  // the hop's name; a link there is read and its target, taken in that real directory, is the
  // next hop. Each of these is checked by the broker before it goes on, so each is entered; the
  // last hop is the canonical path.
  std::string current(path);
  for (int links = 0; links <= MAX_LINKS; ++links) {
    const auto slash = current.rfind('/');
    const std::string name = current.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") break;
    const auto real_dir = real_directory(std::string_view(current).substr(0, slash));
    if (!real_dir) break;
    const std::string hop = link_target(*real_dir, name);
    push(list, hop);
    struct stat st {};
    // Not there (yet: a log is created on first use), or not a link: the walk ends here.
    if (::lstat(hop.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (!trusted_link(st) || links == MAX_LINKS) break;  // the broker refuses or gives up
    char target[PATH_MAX];
    const ssize_t n = ::readlink(hop.c_str(), target, sizeof target);
    if (n <= 0) break;
    current = link_target(*real_dir, std::string_view(target, static_cast<std::size_t>(n)));
    push(list, current);
  }
}

AllowList Freeze::finish() && {
  sort_paths(lists_.read_);
  sort_paths(lists_.append_);
  return std::move(lists_);
}

}  // namespace kiv::core::broker::allow
