// Loads a whole configuration, includes and all, from files held in memory. The input is the
// text of up to six files separated by the byte 0xFF (which valid UTF-8 never holds): the main
// file /etc/kiv/kiv.conf, then a.conf and b.conf beside it, then conf.d/1.conf, conf.d/2.conf
// and conf.d/sub/3.conf. Reading, include expansion (wildcards, cycles, the depth limits),
// lowering and the placing of every error and warning must hold on any input: every directive
// stays within the text it came from and within the nesting limit, every place names a file
// that was read at a line it has, and a model that loads can be validated. Host names are
// answered from a table, so nothing reaches the network.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/common/text.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/include.hpp"
#include "kiv/facade_conf/load.hpp"
#include "kiv/ir/validate.hpp"
#include "kiv/resolver/system.hpp"

namespace {

namespace fc = kiv::facade_conf;
namespace fs = std::filesystem;

constexpr std::string_view MAIN = "/etc/kiv/kiv.conf";
constexpr std::string_view NAMES[] = {MAIN,
                                      "/etc/kiv/a.conf",
                                      "/etc/kiv/b.conf",
                                      "/etc/kiv/conf.d/1.conf",
                                      "/etc/kiv/conf.d/2.conf",
                                      "/etc/kiv/conf.d/sub/3.conf"};

// A file system of a few files under /etc/kiv, answering as the real one does: directories
// exist where files are, wildcards list one directory. Reads share a budget of bytes, so that
// one input that includes the same files over and over costs a bounded time.
class MemFs {
 public:
  void add(std::string_view path, std::string_view text) {
    files_.emplace(std::string(path), std::string(text));
  }

  fc::ReadResult read(const fs::path& path) {
    if (path.native().find('\0') != std::string::npos) {
      return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    const std::string name = path.lexically_normal().native();
    const auto found = files_.find(name);
    if (found == files_.end()) {
      const int error = is_directory(name) ? EISDIR : ENOENT;
      return std::unexpected(kiv::common::os_error_text(error));
    }
    if (found->second.size() > budget_) return std::unexpected(std::string("read budget spent"));
    budget_ -= found->second.size();
    if (!kiv::common::is_valid_utf8(found->second)) {
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    }
    return found->second;
  }

  fc::GlobResult glob(const fs::path& pattern) {
    std::string text = pattern.native();
    if (text.find('\0') != std::string::npos) {
      return std::unexpected(std::string("file name contained an unexpected NUL byte"));
    }
    while (text.size() > 1 && (text.back() == '/' || text.ends_with("/."))) text.pop_back();
    const fs::path trimmed(text);
    const std::string name = trimmed.filename().native();
    if (name.empty() || name == "." || name == ".." || !kiv::common::is_valid_utf8(name)) {
      return std::vector<fs::path>{};
    }
    const std::string dir = trimmed.parent_path().lexically_normal().native();
    if (files_.contains(dir)) return std::unexpected(kiv::common::os_error_text(ENOTDIR));

    std::map<std::string, bool> entries;  // names in the directory, sorted by bytes
    for (const auto& [path, text_of_file] : files_) {
      const fs::path file(path);
      for (fs::path at = file; at.has_parent_path() && at != at.parent_path();
           at = at.parent_path()) {
        if (at.parent_path().native() == dir) entries.emplace(at.filename().native(), true);
      }
    }
    std::vector<fs::path> out;
    for (const auto& [entry, unused] : entries) {
      if (!fc::glob_match(name, entry)) continue;
      std::string joined = trimmed.parent_path().native();
      if (!joined.ends_with('/')) joined.push_back('/');
      out.emplace_back(joined + entry);
    }
    return out;
  }

 private:
  bool is_directory(const std::string& name) const {
    const std::string prefix = name.ends_with('/') ? name : name + "/";
    const auto after = files_.lower_bound(prefix);
    return after != files_.end() && after->first.starts_with(prefix);
  }

  std::map<std::string, std::string> files_;
  std::size_t budget_ = 1 << 20;
};
static_assert(fc::FileSource<MemFs>);

void check_tree(const std::vector<fc::Directive>& list, const fc::SourceTable& sources,
                std::size_t depth) {
  if (depth > fc::MAX_BLOCK_DEPTH) std::abort();
  for (const fc::Directive& d : list) {
    if (d.file >= sources.size()) std::abort();
    if (d.span.start >= d.span.end || d.span.end > sources[d.file].text.size()) std::abort();
    if (d.block) check_tree(*d.block, sources, depth + 1);
  }
}

// A place must read "{path}:{line}:{column}" with a file that was read and a line it has.
void check_place(const std::optional<std::string>& place, const fc::SourceTable& sources) {
  if (!place) return;
  for (const fc::Source& source : sources) {
    if (!place->starts_with(source.path + ":")) continue;
    const std::string_view rest = std::string_view(*place).substr(source.path.size() + 1);
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    std::size_t line = 0;
    std::size_t column = 0;
    const auto line_text = rest.substr(0, colon);
    const auto column_text = rest.substr(colon + 1);
    if (std::from_chars(line_text.data(), line_text.data() + line_text.size(), line).ec !=
            std::errc() ||
        std::from_chars(column_text.data(), column_text.data() + column_text.size(), column).ec !=
            std::errc()) {
      continue;
    }
    const auto lines =
        1 + static_cast<std::size_t>(std::count(source.text.begin(), source.text.end(), '\n'));
    if (line >= 1 && line <= lines && column >= 1 && column <= source.text.size() + 1) return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MemFs files;
  for (std::string_view name : NAMES) {
    const auto end = input.find('\xFF');
    files.add(name, input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }

  auto tree = fc::read_config(fs::path(MAIN), files);
  if (!tree) {
    if (tree.error().message().empty()) std::abort();
    return 0;
  }
  if (tree->sources.empty() || tree->sources[0].path != MAIN) std::abort();
  check_tree(tree->directives, tree->sources, 0);

  kiv::resolver::TableLookup lookup(
      {{"backend", {kiv::common::SocketAddr(*kiv::common::IpAddr::parse("10.0.0.1"), 0)}}});
  auto model = fc::lower_tree(*tree, lookup);
  if (!model) {
    const auto* lowered = std::get_if<fc::FacadeError::Lower>(&model.error().kind);
    if (lowered == nullptr || lowered->errors.empty()) std::abort();
    for (const auto& error : lowered->errors) {
      if (error.message().empty()) std::abort();
      check_place(error.location, tree->sources);
    }
    return 0;
  }
  if (*model == nullptr) std::abort();
  for (const std::string& warning : (*model)->warnings) {
    if (warning.empty()) std::abort();
  }
  (void)kiv::ir::validate::validate(**model);
  return 0;
}
