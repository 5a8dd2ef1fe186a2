// Location selection runs on every request with a path the client chose. The input is lines:
// the first is the request path, each further one a location ("= text", "^~ text", "~ re",
// "~* re", or a plain prefix). The locations are built into a set as the configuration reader
// builds them, and its choice, made through hash tables and a prefix trie, must equal the one
// a plain scan of the rules gives; the same lines as route rules must choose as a scan does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/ir/matcher.hpp"
#include "kiv/ir/pattern.hpp"

namespace {

namespace m = kiv::ir::matcher;
using m::LocationId;
using m::PathMatch;

// No request facts: the precedence form reads none, and route rules here carry no guards.
struct NoFacts {
  std::optional<std::string_view> header(std::string_view) const { return std::nullopt; }
  std::string_view method() const { return "GET"; }
  std::string_view query() const { return {}; }
};

std::optional<PathMatch> location(std::string_view line) {
  if (line.starts_with("= ")) return PathMatch{m::path_match::Exact{std::string(line.substr(2))}};
  if (line.starts_with("^~ ")) {
    return PathMatch{m::path_match::PrefixStop{std::string(line.substr(3))}};
  }
  const bool caseless = line.starts_with("~* ");
  if (caseless || line.starts_with("~ ")) {
    auto pattern = kiv::ir::pattern::Pattern::config(line.substr(caseless ? 3 : 2), caseless);
    if (!pattern) return std::nullopt;
    return PathMatch{m::path_match::Regex{std::move(*pattern)}};
  }
  return PathMatch{m::path_match::Prefix{std::string(line)}};
}

// The precedence of the configuration language, by a scan over the locations in the order
// they were written.
std::optional<LocationId> scan(const std::vector<PathMatch>& locations, std::string_view path) {
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const auto* exact = std::get_if<m::path_match::Exact>(&locations[i].kind);
    if (exact != nullptr && exact->text == path) return static_cast<LocationId>(i);
  }
  std::optional<std::size_t> longest;
  std::size_t longest_len = 0;
  bool stop = false;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const std::string* text = nullptr;
    bool is_stop = false;
    if (const auto* p = std::get_if<m::path_match::Prefix>(&locations[i].kind)) text = &p->text;
    if (const auto* p = std::get_if<m::path_match::PrefixStop>(&locations[i].kind)) {
      text = &p->text;
      is_stop = true;
    }
    if (text == nullptr || !path.starts_with(*text)) continue;
    if (!longest || text->size() > longest_len) {
      longest = i;
      longest_len = text->size();
      stop = is_stop;
    }
  }
  if (longest && stop) return static_cast<LocationId>(*longest);
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const auto* regex = std::get_if<m::path_match::Regex>(&locations[i].kind);
    if (regex != nullptr && regex->pattern.is_match(path)) return static_cast<LocationId>(i);
  }
  if (longest) return static_cast<LocationId>(*longest);
  return std::nullopt;
}

// Whether a route rule's path matches, by the rules written out: equality, a byte prefix, a
// prefix ending at a segment boundary, or the expression anywhere.
bool route_matches(const PathMatch& rule, std::string_view path) {
  if (const auto* p = std::get_if<m::path_match::Exact>(&rule.kind)) return path == p->text;
  if (const auto* p = std::get_if<m::path_match::PrefixStop>(&rule.kind)) {
    return path.starts_with(p->text);
  }
  if (const auto* p = std::get_if<m::path_match::Prefix>(&rule.kind)) {
    std::string_view base = p->text;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return path == base ||
           (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/');
  }
  return std::get<m::path_match::Regex>(rule.kind).pattern.is_match(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first_end = input.find('\n');
  const std::string_view path = input.substr(0, first_end);
  input = first_end == std::string_view::npos ? std::string_view() : input.substr(first_end + 1);

  std::vector<PathMatch> locations;
  while (!input.empty() && locations.size() < 64) {
    const auto end = input.find('\n');
    if (auto parsed = location(input.substr(0, end))) locations.push_back(std::move(*parsed));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }

  m::LocationSetBuilder builder;
  m::rules::Routes routes;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    builder.push(locations[i], static_cast<LocationId>(i));
    routes.rules.push_back(m::RouteRule{locations[i], {}, static_cast<LocationId>(i)});
  }
  const m::LocationSet precedence = std::move(builder).build();
  const std::optional<LocationId> expected = scan(locations, path);
  if (precedence.select(path) != expected) std::abort();
  if (precedence.select_matching(path, NoFacts{}) != expected) std::abort();

  std::optional<LocationId> first_route;
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const bool matches = route_matches(locations[i], path);
    if (locations[i].matches(path) != matches) std::abort();
    if (matches && !first_route) first_route = static_cast<LocationId>(i);
  }
  const m::LocationSet routed{std::move(routes)};
  if (routed.select(path) != first_route) std::abort();
  if (routed.select_matching(path, NoFacts{}) != first_route) std::abort();
  return 0;
}
