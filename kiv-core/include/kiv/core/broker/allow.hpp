#pragma once

// The allow list: the exact files the broker opens for the serving process, one list for
// reading (certificates, keys, trusted client certificates, password files) and one for
// appending (logs). The broker builds it from every configuration it reads itself, at start and
// on every reload, and checks every Open against it: a file beside an allowed one, or anywhere
// below its directory, is never handed out.
//
// Each configured file is entered as written and as every hop of its symbolic-link chain as the
// broker's open walks it, down to the canonical path. So the path is allowed, not the inode: a
// renewal that renames a new file over the path keeps working, while a link re-pointed at
// another file is followed only once the list has been built again from the configuration.
//
// Paths are operating-system byte strings, compared component by component: repeated
// separators, interior "." and a trailing separator do not count, so /etc//ssl/a.pem and
// /etc/ssl/a.pem are the same file.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::core::broker::allow {

// Symbolic links followed for one file, by the broker's open and by Freeze alike; one more and
// the broker gives up with the system's "too many levels of symbolic links".
inline constexpr int MAX_LINKS = 8;

// Whether `path` is absolute, holds no ".." component, and is component-wise one of `files`.
// Purely lexical: the broker checks every hop of where an open leads.
bool permits(std::string_view path, std::span<const std::string> files) noexcept;

// Whether `a` and `b` name the same path component-wise.
bool same_path(std::string_view a, std::string_view b) noexcept;

// Path order: component by component, each compared byte-wise; a prefix sorts first. So
// /srv/a/b sorts before /srv/a-b.
bool path_less(std::string_view a, std::string_view b) noexcept;

// `target` (a link's text) read in the directory `dir`, which has no symbolic link in it, with
// "." and ".." resolved by their names alone: in a directory without links that is where they
// lead.
std::string link_target(std::string_view dir, std::string_view target);

// The list: a plain value, copied where a second holder needs it. Each list is sorted in path
// order, without component-wise duplicates, the root or empty entries.
class AllowList {
 public:
  AllowList() = default;

  const std::vector<std::string>& read_files() const noexcept { return read_; }
  const std::vector<std::string>& append_files() const noexcept { return append_; }

  bool permits_read(std::string_view path) const noexcept { return permits(path, read_); }
  bool permits_append(std::string_view path) const noexcept { return permits(path, append_); }
  // Against either list, whatever the access: used on where a read leads.
  bool permits_resolved(std::string_view path) const noexcept {
    return permits(path, read_) || permits(path, append_);
  }

  // Both lists of `a` together with those of `b`: what the broker allows while a configuration
  // it read is pending beside the running one.
  static AllowList join(const AllowList& a, const AllowList& b);

  friend bool operator==(const AllowList&, const AllowList&) = default;

 private:
  friend class Freeze;
  std::vector<std::string> read_;
  std::vector<std::string> append_;
};

// Builds the allow list from the files a configuration names; `finish` gives it.
class Freeze {
 public:
  enum class List { Read, Append };

  Freeze() = default;

  // Adds `path` to one list as it is, unless it is empty, the root, or already there
  // component-wise (the first spelling stays).
  void push(List list, std::string path);

  // Adds the file `path` as written, then walks it as the broker's open does: for each hop, the
  // real directory holding it and its name, and where a symbolic link there leads, up to
  // MAX_LINKS links; the last hop is the canonical path. Only links owned by this process's
  // user are followed (the broker's: root), so that a link the serving user planted leads the
  // list nowhere. What cannot be resolved (a missing file, an unreadable directory, a link of
  // another user) ends the walk; that is not an error, the broker refuses what the walk did not
  // reach. A relative path, or one with a NUL or a ".." component, adds nothing: the broker
  // never opens it.
  void add_file(List list, std::string_view path);
  void read_file(std::string_view path) { add_file(List::Read, path); }
  void append_file(std::string_view path) { add_file(List::Append, path); }

  AllowList finish() &&;

 private:
  AllowList lists_;
};

}  // namespace kiv::core::broker::allow
