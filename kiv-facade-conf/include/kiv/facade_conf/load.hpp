#pragma once

// Loading a configuration: read the main file, lex, parse and expand its includes (keeping
// every file's text), lower the tree into the model, and place every lowering error at the
// file, line and column of its directive.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/include.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::facade_conf {

struct FacadeError {
  struct Read {
    std::string path;
    std::string error;  // the OS error text, or "stream did not contain valid UTF-8"
    bool operator==(const Read&) const = default;
  };
  struct Lex {
    LexError error;
    bool operator==(const Lex&) const = default;
  };
  struct Parse {
    ParseError error;
    bool operator==(const Parse&) const = default;
  };
  struct Include {
    IncludeError error;
    bool operator==(const Include&) const = default;
  };

  // Every lowering error, in the order found, each placed where it could be.
  struct Lower {
    std::vector<lower::LowerError> errors;
    bool operator==(const Lower&) const = default;
  };

  std::variant<Read, Lex, Parse, Include, Lower> kind;

  std::string message() const;
  bool operator==(const FacadeError&) const = default;
};

// The expanded directive tree of one configuration with every file it was read from; each
// directive's `file` indexes `sources`.
struct ConfigTree {
  std::vector<Directive> directives;
  SourceTable sources;
};

// Reads, lexes, parses and expands the configuration whose main file is `path`, with every file
// read through `fs`. Stops at the first error.
template <FileSource Fs>
Expected<ConfigTree, FacadeError> read_config(const std::filesystem::path& path, Fs& fs);

// The same over the real file system.
Expected<ConfigTree, FacadeError> read_config(const std::filesystem::path& path);

// The directory that relative include paths are resolved against: `main` without its last
// component ("" for a bare file name, so that includes are relative to the working directory;
// "." when there is no last component, as for "/").
std::filesystem::path base_directory(const std::filesystem::path& main);

// "{path}:{line}:{col}" for a directive named `directive` whose span starts at `span.start` in
// source `file`, or nothing when that file does not hold the name there (the line counts from
// 1, the column is in bytes from 1).
std::optional<std::string> locate(const SourceTable& sources, FileId file,
                                  std::string_view directive, Span span);

// Fills in the location of each error whose directive can be placed in the file it came from;
// the others keep what they had.
void locate(const SourceTable& sources, std::vector<lower::LowerError>& errors);
// The same for warnings.
void locate(const SourceTable& sources, std::vector<lower::LowerWarning>& warnings);

// Lowers a configuration that was read, looking host names up through `lookup`, and places
// every lowering error and warning in the file it came from.
Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> lower_tree(const ConfigTree& tree,
                                                                      resolver::HostLookup& lookup);

// Reads the configuration whose main file is `path` through `fs` and lowers it into a model
// (not yet validated), looking host names up through `lookup`. Reading stops at the first
// error; lowering reports every error at once.
template <FileSource Fs>
Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> load(const std::filesystem::path& path,
                                                                Fs& fs,
                                                                resolver::HostLookup& lookup);

// The same over the real file system: what start-up and every reload call.
Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> load(const std::filesystem::path& path,
                                                                resolver::HostLookup& lookup);

// ---------------------------------------------------------------------------------------------

template <FileSource Fs>
Expected<ConfigTree, FacadeError> read_config(const std::filesystem::path& path, Fs& fs) {
  ReadResult text = fs.read(path);
  if (!text) {
    return std::unexpected(FacadeError{FacadeError::Read{path.native(), std::move(text).error()}});
  }
  auto tokens = lex(*text);
  if (!tokens) return std::unexpected(FacadeError{FacadeError::Lex{tokens.error()}});
  auto directives = parse(std::move(*tokens), 0);
  if (!directives) return std::unexpected(FacadeError{FacadeError::Parse{directives.error()}});

  ConfigTree tree;
  tree.sources.push_back(Source{path.native(), std::move(*text)});
  auto expanded = expand(std::move(*directives), base_directory(path), tree.sources, fs);
  if (!expanded) return std::unexpected(FacadeError{FacadeError::Include{expanded.error()}});
  tree.directives = std::move(*expanded);
  return tree;
}

template <FileSource Fs>
Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> load(const std::filesystem::path& path,
                                                                Fs& fs,
                                                                resolver::HostLookup& lookup) {
  const ConfigTree tree = KIV_TRY(read_config(path, fs));
  return lower_tree(tree, lookup);
}

}  // namespace kiv::facade_conf
