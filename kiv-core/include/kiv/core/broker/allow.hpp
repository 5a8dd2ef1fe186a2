#pragma once

// The allow list: the directories under which the broker opens files for the serving process,
// one list for reading (certificates, keys, password files) and one for appending (logs). It
// is computed once at start from the configuration loaded then and frozen: the broker checks
// every Open against its copy for its whole life, and the serving process gets a copy through
// KIV_ALLOW to word refusals. A reload never changes either copy.
//
// Paths are operating-system byte strings, compared component by component: repeated
// separators, interior "." and a trailing separator do not count, so /etc//ssl/ and /etc/ssl
// are the same directory, while /etc/ssl2 is not under /etc/ssl.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::broker::allow {

// Whether `path` is absolute, holds no ".." component, and lies under (or is) one of
// `prefixes`. Purely lexical: the broker checks where an opened descriptor really leads.
bool permits(std::string_view path, std::span<const std::string> prefixes) noexcept;

// Whether `a` and `b` name the same path component-wise.
bool same_path(std::string_view a, std::string_view b) noexcept;

// Path order: component by component, each compared byte-wise; a prefix sorts first. So
// /srv/a/b sorts before /srv/a-b.
bool path_less(std::string_view a, std::string_view b) noexcept;

// The frozen list: a plain value, copied where a second holder needs it. Each list is sorted
// in path order, without component-wise duplicates, the root or empty entries.
class AllowList {
 public:
  AllowList() = default;

  const std::vector<std::string>& read_prefixes() const noexcept { return read_; }
  const std::vector<std::string>& append_prefixes() const noexcept { return append_; }

  bool permits_read(std::string_view path) const noexcept { return permits(path, read_); }
  bool permits_append(std::string_view path) const noexcept { return permits(path, append_); }
  // Against either list, whatever the access: used on the path an opened descriptor resolved
  // to.
  bool permits_resolved(std::string_view path) const noexcept {
    return permits(path, read_) || permits(path, append_);
  }

  // The KIV_ALLOW text: "r:{path}\n" for each read prefix, then "a:{path}\n" for each append
  // prefix. An entry whose text holds a line feed, a NUL or a colon cannot be carried and is
  // left out; the broker's own list still has it.
  std::string encode() const;

  // The list carried in `text`. Never fails: lines it cannot use are skipped.
  static AllowList decode(std::string_view text);

  // "\n  read {path}" for each read prefix, then "\n  append {path}" for each append prefix:
  // meant to follow a label such as "Frozen prefixes:".
  std::string describe() const;

  friend bool operator==(const AllowList&, const AllowList&) = default;

 private:
  friend class Freeze;
  std::vector<std::string> read_;
  std::vector<std::string> append_;
};

// Builds the allow list while the start-up plan is made; `finish` freezes it.
class Freeze {
 public:
  enum class List { Read, Append };

  Freeze() = default;

  // Adds `path` to one list unless it is empty, the root, or already there component-wise
  // (the first spelling stays).
  void push(List list, std::string path);

  // Adds the directory holding the file `path`, once as written and once with symbolic links
  // resolved (when the file exists). A relative path adds nothing: it is never brokered.
  void add_parents(List list, std::string_view path);
  void read_beside(std::string_view path) { add_parents(List::Read, path); }
  void append_beside(std::string_view path) { add_parents(List::Append, path); }

  AllowList finish() &&;

 private:
  AllowList lists_;
};

}  // namespace kiv::core::broker::allow
