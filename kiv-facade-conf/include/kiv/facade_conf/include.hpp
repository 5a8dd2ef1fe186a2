#pragma once

// Splices `include` directives: each is replaced by the directives of the files it names, at
// every level of the tree. Relative include paths are resolved against the main file's
// directory, in included files too, so a file means the same wherever it is included from.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"

namespace kiv::facade_conf {

// Included files may nest this many levels below the main file.
inline constexpr std::size_t MAX_INCLUDE_DEPTH = 32;

// One file read for a configuration: the path as it was named and its whole text, kept so
// that an error can be placed at a line and column of the file it is in.
struct Source {
  std::string path;
  std::string text;

  bool operator==(const Source&) const = default;
};

// Indexed by `FileId`; entry 0 is the main file, then one entry per file read, in read order.
using SourceTable = std::vector<Source>;

struct IncludeError {
  struct Cycle {
    std::string path;
    bool operator==(const Cycle&) const = default;
  };
  struct DepthExceeded {
    std::string path;
    bool operator==(const DepthExceeded&) const = default;
  };
  struct Read {
    std::string path;  // a file, or the pattern whose directory could not be listed
    std::string error;
    bool operator==(const Read&) const = default;
  };
  struct Arity {
    bool operator==(const Arity&) const = default;
  };
  struct Parse {
    std::string path;
    std::string error;  // the lexer's or parser's message
    bool operator==(const Parse&) const = default;
  };

  std::variant<Cycle, DepthExceeded, Read, Arity, Parse> kind;

  std::string message() const;
  bool operator==(const IncludeError&) const = default;
};

using ReadResult = Expected<std::string, std::string>;
using GlobResult = Expected<std::vector<std::filesystem::path>, std::string>;

// The file-system seam of include expansion: `read` gives a whole file as UTF-8 text, `glob`
// the sorted paths matching a pattern in its last component; errors are message texts.
template <class Fs>
concept FileSource = requires(Fs& fs, const std::filesystem::path& p) {
  { fs.read(p) } -> std::convertible_to<ReadResult>;
  { fs.glob(p) } -> std::convertible_to<GlobResult>;
};

struct RealFs {
  // The whole file; an OS error or "stream did not contain valid UTF-8" on failure. Only a
  // regular file is read: a FIFO or a device is refused without waiting on it, and a path
  // holding a NUL byte names no file.
  ReadResult read(const std::filesystem::path& path) const;
  // The entries of the pattern's directory whose names match its last component, sorted by
  // name bytes. A missing directory matches nothing; any other listing failure is an error,
  // since silently including nothing would hide a broken configuration. A pattern holding a
  // NUL byte is refused as `read` refuses such a path.
  GlobResult glob(const std::filesystem::path& pattern) const;
};

// True when `text` holds a wildcard ("*" or "?").
bool is_glob(std::string_view text) noexcept;

// Single-star backtracking match over UTF-8 characters: "?" is one character, "*" any run of
// them; every other character, "[" and "\" included, matches only itself.
bool glob_match(std::string_view pattern, std::string_view name) noexcept;

// An absolute include argument as it stands, any other joined to `base_dir`.
std::filesystem::path resolve(std::string_view arg, const std::filesystem::path& base_dir);

// True when two paths have the same components: repeated separators, a trailing separator
// and interior "." do not count; no links are followed.
bool same_path(std::string_view a, std::string_view b);

// Expands the includes of the main file's directives. `sources` holds the main file at entry
// 0 and receives every included file read.
template <FileSource Fs>
Expected<std::vector<Directive>, IncludeError> expand(std::vector<Directive> directives,
                                                      const std::filesystem::path& base_dir,
                                                      SourceTable& sources, Fs& fs);

Expected<std::vector<Directive>, IncludeError> expand(std::vector<Directive> directives,
                                                      const std::filesystem::path& base_dir,
                                                      SourceTable& sources);

// `stack` holds the included files being expanded (the main file is not on it); `depth` is the
// number of blocks around `directives`, counted across files, against the nesting limit.
template <FileSource Fs>
Expected<std::vector<Directive>, IncludeError> expand_inner(
    std::vector<Directive> directives, const std::filesystem::path& base_dir,
    std::vector<std::filesystem::path>& stack, SourceTable& sources, Fs& fs, std::size_t depth = 0);

// The expanded directives of the file at `path`, included `depth` blocks deep.
template <FileSource Fs>
Expected<std::vector<Directive>, IncludeError> expand_file(
    const std::filesystem::path& path, const std::filesystem::path& base_dir,
    std::vector<std::filesystem::path>& stack, SourceTable& sources, Fs& fs, std::size_t depth = 0);

// ---------------------------------------------------------------------------------------------

template <FileSource Fs>
Expected<std::vector<Directive>, IncludeError> expand(std::vector<Directive> directives,
                                                      const std::filesystem::path& base_dir,
                                                      SourceTable& sources, Fs& fs) {
  std::vector<std::filesystem::path> stack;
  return expand_inner(std::move(directives), base_dir, stack, sources, fs);
}

template <FileSource Fs>
Expected<std::vector<Directive>, IncludeError> expand_inner(
    std::vector<Directive> directives, const std::filesystem::path& base_dir,
    std::vector<std::filesystem::path>& stack, SourceTable& sources, Fs& fs, std::size_t depth) {
  std::vector<Directive> out;
  out.reserve(directives.size());
  for (Directive& d : directives) {
    if (d.name != "include") {
      if (d.block) {
        d.block =
            KIV_TRY(expand_inner(std::move(*d.block), base_dir, stack, sources, fs, depth + 1));
      }
      out.push_back(std::move(d));
      continue;
    }
    // An include's block, if any, means nothing and is dropped.
    if (d.args.size() != 1) return std::unexpected(IncludeError{IncludeError::Arity{}});
    const std::string& arg = d.args.front();
    const std::filesystem::path target = resolve(arg, base_dir);
    std::vector<std::filesystem::path> files;
    if (is_glob(arg)) {
      GlobResult matched = fs.glob(target);
      if (!matched) {
        return std::unexpected(
            IncludeError{IncludeError::Read{target.native(), std::move(matched).error()}});
      }
      files = std::move(*matched);
    } else {
      files.push_back(target);
    }
    for (const std::filesystem::path& file : files) {
      std::vector<Directive> spliced =
          KIV_TRY(expand_file(file, base_dir, stack, sources, fs, depth));
      out.insert(out.end(), std::make_move_iterator(spliced.begin()),
                 std::make_move_iterator(spliced.end()));
    }
  }
  return out;
}

template <FileSource Fs>
Expected<std::vector<Directive>, IncludeError> expand_file(
    const std::filesystem::path& path, const std::filesystem::path& base_dir,
    std::vector<std::filesystem::path>& stack, SourceTable& sources, Fs& fs, std::size_t depth) {
  if (stack.size() >= MAX_INCLUDE_DEPTH) {
    return std::unexpected(IncludeError{IncludeError::DepthExceeded{path.native()}});
  }
  for (const std::filesystem::path& open : stack) {
    if (same_path(open.native(), path.native())) {
      return std::unexpected(IncludeError{IncludeError::Cycle{path.native()}});
    }
  }
  ReadResult text = fs.read(path);
  if (!text) {
    return std::unexpected(
        IncludeError{IncludeError::Read{path.native(), std::move(text).error()}});
  }
  auto tokens = lex(*text);
  if (!tokens) {
    return std::unexpected(
        IncludeError{IncludeError::Parse{path.native(), tokens.error().message()}});
  }
  const auto id = static_cast<FileId>(sources.size());
  // The file's blocks count from the depth of its include, so that no chain of files nests
  // deeper than one file may.
  auto directives = parse(std::move(*tokens), id, depth);
  if (!directives) {
    return std::unexpected(
        IncludeError{IncludeError::Parse{path.native(), directives.error().message()}});
  }
  sources.push_back(Source{path.native(), std::move(*text)});

  stack.push_back(path);
  auto expanded = expand_inner(std::move(*directives), base_dir, stack, sources, fs, depth);
  stack.pop_back();
  return expanded;
}

extern template Expected<std::vector<Directive>, IncludeError> expand<RealFs>(
    std::vector<Directive>, const std::filesystem::path&, SourceTable&, RealFs&);

}  // namespace kiv::facade_conf
