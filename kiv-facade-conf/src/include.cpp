#include "kiv/facade_conf/include.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"
#include "kiv/common/unique_fd.hpp"
#include "path_text.hpp"

namespace kiv::facade_conf {

std::string IncludeError::message() const {
  return std::visit(
      overloaded{
          [](const Cycle& e) { return fmt::format("include cycle: {}", e.path); },
          [](const DepthExceeded& e) {
            return fmt::format("include depth exceeded at {}", e.path);
          },
          [](const Read& e) { return fmt::format("cannot read {}: {}", e.path, e.error); },
          [](const Arity&) { return std::string("include requires exactly one argument"); },
          [](const Parse& e) { return fmt::format("parse error in {}: {}", e.path, e.error); },
      },
      kind);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";
// The C library would end the name at the NUL and open another file.
constexpr std::string_view NUL_IN_NAME = "file name contained an unexpected NUL byte";
// A FIFO would block the loader until some writer came, and a device may never end.
constexpr std::string_view NOT_REGULAR = "not a regular file";

bool holds_nul(std::string_view path) noexcept { return path.find('\0') != std::string_view::npos; }

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Components of a path text: a root flag and the names, without empty or interior "."
// components (a leading "." of a relative path is kept: "./a" and "a" differ).
struct Components {
  bool root = false;
  std::vector<std::string_view> names;
};

Components components(std::string_view p) {
  Components c;
  c.root = p.starts_with('/');
  std::size_t i = 0;
  bool first = true;
  while (i <= p.size()) {
    const auto slash = p.find('/', i);
    const auto end = (slash == std::string_view::npos) ? p.size() : slash;
    const std::string_view name = p.substr(i, end - i);
    if (!name.empty()) {
      if (name != "." || (first && !c.root)) c.names.push_back(name);
      first = false;
    }
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return c;
}

}  // namespace

ReadResult RealFs::read(const std::filesystem::path& path) const {
  if (holds_nul(path.native())) return std::unexpected(std::string(NUL_IN_NAME));
  // Opened without blocking, so that a FIFO is refused instead of waiting for a writer; the
  // flag changes nothing for the regular file that is then read.
  const common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(common::os_error_text(errno));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(common::os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(NOT_REGULAR));

  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error_text(errno));
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  if (!common::is_valid_utf8(text)) return std::unexpected(std::string(NOT_UTF8));
  return text;
}

GlobResult RealFs::glob(const std::filesystem::path& pattern) const {
  if (holds_nul(pattern.native())) return std::unexpected(std::string(NUL_IN_NAME));
  const std::string_view trimmed = detail::trim_tail(pattern.native());
  const std::string_view name_pattern = detail::last_component(trimmed);
  if (name_pattern.empty() || name_pattern == "." || name_pattern == ".." ||
      !common::is_valid_utf8(name_pattern)) {
    return std::vector<std::filesystem::path>{};
  }
  const std::string_view dir = detail::directory_part(trimmed);

  const std::string listed = dir.empty() ? std::string(".") : std::string(dir);
  std::unique_ptr<DIR, DirCloser> handle(::opendir(listed.c_str()));
  if (!handle) {
    // A directory that does not exist yet (say, an empty conf.d that was never created)
    // includes nothing; one that exists but cannot be listed is a broken configuration.
    if (errno == ENOENT) return std::vector<std::filesystem::path>{};
    return std::unexpected(common::os_error_text(errno));
  }

  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(common::os_error_text(errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!common::is_valid_utf8(name)) continue;
    if (glob_match(name_pattern, name)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());

  std::vector<std::filesystem::path> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.emplace_back(join(dir, name));
  return out;
}

bool is_glob(std::string_view text) noexcept {
  return text.find_first_of("*?") != std::string_view::npos;
}

bool glob_match(std::string_view pattern, std::string_view name) noexcept {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;  // position of the last "*" met
  std::size_t mark = 0;                       // name position that star currently covers to
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
      continue;
    }
    if (p < pattern.size()) {
      const std::size_t p_end = next_char_boundary(pattern, p);
      const std::size_t n_end = next_char_boundary(name, n);
      if (pattern[p] == '?' || pattern.substr(p, p_end - p) == name.substr(n, n_end - n)) {
        p = p_end;
        n = n_end;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // Let the last star swallow one more character and retry from just after it.
    p = star + 1;
    mark = next_char_boundary(name, mark);
    n = mark;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::filesystem::path resolve(std::string_view arg, const std::filesystem::path& base_dir) {
  if (arg.starts_with('/')) return std::filesystem::path(arg);
  return base_dir / std::filesystem::path(arg);
}

bool same_path(std::string_view a, std::string_view b) {
  const Components ca = components(a);
  const Components cb = components(b);
  return ca.root == cb.root && ca.names == cb.names;
}

template Expected<std::vector<Directive>, IncludeError> expand<RealFs>(std::vector<Directive>,
                                                                       const std::filesystem::path&,
                                                                       SourceTable&, RealFs&);

Expected<std::vector<Directive>, IncludeError> expand(std::vector<Directive> directives,
                                                      const std::filesystem::path& base_dir,
                                                      SourceTable& sources) {
  RealFs fs;
  return expand(std::move(directives), base_dir, sources, fs);
}

}  // namespace kiv::facade_conf
