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

// Reads, lexes, parses and expands the configuration whose main file is `path`. Stops at the
// first error.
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

// Reads the configuration whose main file is `path` and lowers it into a model (not yet
// validated). Reading stops at the first error; lowering reports every error at once.
Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> load(const std::filesystem::path& path);

}  // namespace kiv::facade_conf
