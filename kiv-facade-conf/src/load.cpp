#include "kiv/facade_conf/load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "path_text.hpp"

namespace kiv::facade_conf {

std::string FacadeError::message() const {
  return std::visit(
      overloaded{
          [](const Read& e) { return fmt::format("cannot read {}: {}", e.path, e.error); },
          [](const Lex& e) { return e.error.message(); },
          [](const Parse& e) { return e.error.message(); },
          [](const Include& e) { return e.error.message(); },
          [](const Lower& e) {
            std::string text;
            for (const lower::LowerError& error : e.errors) {
              if (!text.empty()) text.push_back('\n');
              text += error.message();
            }
            return text;
          },
      },
      kind);
}

std::filesystem::path base_directory(const std::filesystem::path& main) {
  const std::string_view trimmed = detail::trim_tail(main.native());
  if (trimmed.empty() || trimmed == "/") return ".";
  return std::filesystem::path(detail::directory_part(trimmed));
}

Expected<ConfigTree, FacadeError> read_config(const std::filesystem::path& path) {
  RealFs fs;
  return read_config(path, fs);
}

namespace {

// The offset at which each line of a text starts, found in one pass, so that placing many
// directives of one file costs a binary search each rather than a count from the file's start.
class LineStarts {
 public:
  explicit LineStarts(std::string_view text) {
    starts_.push_back(0);
    for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
      starts_.push_back(i + 1);
    }
  }

  // The line (from 1) and the byte column (from 1) of `offset`.
  std::pair<std::size_t, std::size_t> place(std::size_t offset) const noexcept {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const auto line = static_cast<std::size_t>(after - starts_.begin());
    return {line, offset - *(after - 1) + 1};
  }

 private:
  std::vector<std::size_t> starts_;
};

// True when the text at `start`, after leading white space, still holds the directive's name;
// a span that pointed elsewhere (into another file's text) places nothing.
bool names_directive(std::string_view text, std::size_t start, std::string_view directive) {
  if (directive.empty() || start > text.size()) return false;
  if (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    return false;  // not a character boundary
  }
  std::string_view rest = text.substr(start);
  while (const std::size_t len = common::unicode_space_at_front(rest)) rest.remove_prefix(len);
  return rest.starts_with(directive);
}

std::string place_text(const Source& source, const LineStarts& lines, std::size_t start) {
  const auto [line, column] = lines.place(start);
  return fmt::format("{}:{}:{}", source.path, line, column);
}

template <class Record>
void locate_all(const SourceTable& sources, std::vector<Record>& records) {
  // Each file's line starts are found once, when the first record in it is placed.
  std::vector<std::optional<LineStarts>> lines(sources.size());
  for (Record& record : records) {
    if (record.file >= sources.size()) continue;
    const Source& source = sources[record.file];
    if (!names_directive(source.text, record.span.start, record.directive)) continue;
    auto& index = lines[record.file];
    if (!index) index.emplace(source.text);
    record.location = place_text(source, *index, record.span.start);
  }
}

}  // namespace

std::optional<std::string> locate(const SourceTable& sources, FileId file,
                                  std::string_view directive, Span span) {
  if (file >= sources.size()) return std::nullopt;
  const Source& source = sources[file];
  if (!names_directive(source.text, span.start, directive)) return std::nullopt;
  return place_text(source, LineStarts(source.text), span.start);
}

void locate(const SourceTable& sources, std::vector<lower::LowerError>& errors) {
  locate_all(sources, errors);
}

void locate(const SourceTable& sources, std::vector<lower::LowerWarning>& warnings) {
  locate_all(sources, warnings);
}

Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> lower_tree(
    const ConfigTree& tree, resolver::HostLookup& lookup) {
  lower::tree::Walk walk(lookup);
  for (const Directive& d : tree.directives) walk.main_directive(d);
  // The model keeps its warnings as text, so they are placed before it is assembled.
  locate(tree.sources, walk.warnings);
  auto lowered = std::move(walk).finish();
  if (!lowered) {
    std::vector<lower::LowerError> errors = std::move(lowered).error();
    locate(tree.sources, errors);
    return std::unexpected(FacadeError{FacadeError::Lower{std::move(errors)}});
  }
  return std::make_shared<const ir::IrConfig>(std::move(*lowered));
}

Expected<std::shared_ptr<const ir::IrConfig>, FacadeError> load(const std::filesystem::path& path,
                                                                resolver::HostLookup& lookup) {
  RealFs fs;
  return load(path, fs, lookup);
}

}  // namespace kiv::facade_conf
