#pragma once

// Location matching, request guards and conditions.
//
// Each server of a configuration owns one `LocationSet`. The front end fills a
// `LocationSetBuilder` while it lowers the server's location blocks and calls `build` once;
// the set is immutable afterwards and every serving thread selects from it at once, without
// locks. Selection runs for every request, so `build` prepares the lookups that selection
// needs: exact paths in a hash table searched by string_view, prefixes in a compressed trie
// that finds the longest matching prefix in one walk along the path, and regular expressions
// in the order they were pushed, tried only when no "^~" prefix decides.
//
// A set may instead hold route rules, whose paths can be guarded by tests on the request
// method, headers, query arguments and cookies. Guards read the request through a type that
// models `RequestFacts`; it is bound at compile time, so guard evaluation has no virtual
// calls.
//
// `Condition` is the test of an `if` block and of a conditional access log. `evaluate` walks
// a condition; the variable values, template rendering and capture bookkeeping come from the
// caller's context (the engine's per-request variables).

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/overloaded.hpp"
#include "kiv/ir/pattern.hpp"
#include "kiv/ir/var.hpp"

namespace kiv::ir::matcher {

using pattern::Pattern;

// Identifier of a location, unique in the whole configuration.
using LocationId = std::uint32_t;

// ---------------------------------------------------------------------------------------------
// Path patterns

namespace path_match {

// "= /path": the path equals the text.
struct Exact {
  std::string text;
  friend bool operator==(const Exact&, const Exact&) = default;
};
// "^~ /path": a byte prefix that, when it is the longest, stops the regular-expression search.
struct PrefixStop {
  std::string text;
  friend bool operator==(const PrefixStop&, const PrefixStop&) = default;
};
// A plain prefix location.
struct Prefix {
  std::string text;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
// "~ re" and "~* re"; the caseless flag is the pattern's own.
struct Regex {
  Pattern pattern;
  friend bool operator==(const Regex&, const Regex&) = default;
};

}  // namespace path_match

// The way one path pattern matches.
struct PathMatch {
  std::variant<path_match::Exact, path_match::PrefixStop, path_match::Prefix, path_match::Regex>
      kind;

  // As a route rule's path: `Exact` by equality, `PrefixStop` as a byte prefix, `Prefix` at a
  // segment boundary (see `segment_base`), `Regex` anywhere in the path.
  bool matches(std::string_view path) const noexcept { return match_len(path).has_value(); }

  // The worker of `matches`: nothing when the path does not match; otherwise the number of
  // leading path bytes the pattern accounts for (the whole path for `Exact` and `Regex`, the
  // text for `PrefixStop`, the segment base for `Prefix`).
  std::optional<std::size_t> match_len(std::string_view path) const noexcept;

  friend bool operator==(const PathMatch&, const PathMatch&) = default;
};

// How a location block is matched: the front end hands the kind to the matcher unchanged.
using LocationKind = PathMatch;

// The text with every trailing "/" removed: the segment-boundary prefix /docs/ and /docs both
// have the base /docs; "/" and the empty text have the empty base.
std::string_view segment_base(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------------
// Request facts

// What the request says; implemented by the engine. `header` gives the value of a request
// header field (borrowed, or owned when the implementation joins several fields) in any
// optional-like type whose value converts to std::string_view; `method` and `query` (the
// current query string without "?") are views that outlive the call, since query arguments are
// handed back as views into the query.
template <class F>
concept RequestFacts = requires(const F& facts, std::string_view name) {
  {static_cast<bool>(facts.header(name))};
  {std::string_view(*facts.header(name))};
  { facts.method() } -> std::same_as<std::string_view>;
  { facts.query() } -> std::same_as<std::string_view>;
};

// The value of the first query argument named `name` (exact bytes, no percent-decoding). The
// query splits on "&", empty pieces kept; a piece without "=" that equals the name gives the
// empty value. The view points into `query`.
std::optional<std::string_view> query_param_in(std::string_view query,
                                               std::string_view name) noexcept;

// The value of the cookie named `name` in a "cookie" header value: pieces split on ";", leading
// white space removed, key and value split at the first "="; a piece without "=" ends the
// search with nothing. The value is not trimmed and keeps its quotes. The view points into
// `header`.
std::optional<std::string_view> cookie_in(std::string_view header, std::string_view name) noexcept;

template <RequestFacts F>
std::optional<std::string_view> query_param(const F& facts, std::string_view name) {
  return query_param_in(facts.query(), name);
}

// An owned copy: the header value may itself be a temporary joined from several fields.
template <RequestFacts F>
std::optional<std::string> cookie(const F& facts, std::string_view name) {
  const auto header = facts.header("cookie");
  if (!header) return std::nullopt;
  const auto value = cookie_in(std::string_view(*header), name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// ---------------------------------------------------------------------------------------------
// Value tests and guards

namespace value_test {

struct Equal {
  std::string text;
  friend bool operator==(const Equal&, const Equal&) = default;
};
struct Prefix {
  std::string text;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};
struct Suffix {
  std::string text;
  friend bool operator==(const Suffix&, const Suffix&) = default;
};
struct Contains {
  std::string text;
  friend bool operator==(const Contains&, const Contains&) = default;
};
// The pattern's own caseless flag applies; `ValueMatch::caseless` does not.
struct Regex {
  Pattern pattern;
  friend bool operator==(const Regex&, const Regex&) = default;
};
struct Present {
  friend bool operator==(const Present&, const Present&) = default;
};
// A decimal integer n with min <= n < max.
struct Range {
  std::int64_t min = 0;
  std::int64_t max = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

}  // namespace value_test

using ValueTest =
    std::variant<value_test::Equal, value_test::Prefix, value_test::Suffix, value_test::Contains,
                 value_test::Regex, value_test::Present, value_test::Range>;

enum class AffixPosition : std::uint8_t { Start, End, Anywhere };

// Whether `pattern` occurs in `value` at the given position, ASCII case folded on both sides
// when `caseless`.
bool affix(std::string_view value, std::string_view pattern, bool caseless,
           AffixPosition position) noexcept;

// The integer a `Range` test reads: surrounding Unicode white space removed, then an optional
// single sign and at least one decimal digit, nothing else, within 64 bits.
std::optional<std::int64_t> parse_range_value(std::string_view value) noexcept;

struct ValueMatch {
  ValueTest test;
  bool caseless = false;  // ASCII case-insensitive comparison for the text tests
  bool negate = false;    // the result is inverted

  // `value` is nothing when the header, argument or cookie is absent. Only `Present` can hold
  // for an absent value; every other test then fails (holds when negated).
  bool holds(std::optional<std::string_view> value) const noexcept;

  friend bool operator==(const ValueMatch&, const ValueMatch&) = default;
};

namespace guard {

// The request method equals one of the texts exactly; an empty list never holds.
struct Method {
  std::vector<std::string> methods;
  friend bool operator==(const Method&, const Method&) = default;
};
struct Header {
  std::string name;
  ValueMatch test;
  friend bool operator==(const Header&, const Header&) = default;
};
struct Query {
  std::string name;
  ValueMatch test;
  friend bool operator==(const Query&, const Query&) = default;
};
struct Cookie {
  std::string name;
  ValueMatch test;
  friend bool operator==(const Cookie&, const Cookie&) = default;
};

}  // namespace guard

struct Guard {
  std::variant<guard::Method, guard::Header, guard::Query, guard::Cookie> kind;

  template <RequestFacts F>
  bool holds(const F& facts) const;

  friend bool operator==(const Guard&, const Guard&) = default;
};

// ---------------------------------------------------------------------------------------------
// Location sets

struct RouteRule {
  PathMatch path;
  std::vector<Guard> guards;  // all must hold
  LocationId location = 0;
  friend bool operator==(const RouteRule&, const RouteRule&) = default;
};

struct ExactEntry {
  std::string text;
  LocationId location = 0;
  friend bool operator==(const ExactEntry&, const ExactEntry&) = default;
};
struct PrefixEntry {
  std::string text;
  bool stop = false;  // a "^~" location
  LocationId location = 0;
  friend bool operator==(const PrefixEntry&, const PrefixEntry&) = default;
};
struct RegexEntry {
  Pattern pattern;
  LocationId location = 0;
  friend bool operator==(const RegexEntry&, const RegexEntry&) = default;
};

class LocationSetBuilder;

// The precedence of the configuration language: an exact location, else the longest prefix
// when it is a "^~" one, else the first regular expression that matches, else the longest
// prefix. Made by `LocationSetBuilder::build`; immutable afterwards.
class Precedence {
 public:
  Precedence() = default;  // no locations: selects nothing

  std::optional<LocationId> select(std::string_view path) const noexcept;

  // The entries as pushed; `prefixes` sorted longest first, equal lengths in push order.
  const std::vector<ExactEntry>& exact() const noexcept { return exact_; }
  const std::vector<PrefixEntry>& prefixes() const noexcept { return prefixes_; }
  const std::vector<RegexEntry>& regexes() const noexcept { return regexes_; }

  // The first entry of `prefixes` whose text is a byte prefix of `path` (the longest), as an
  // index into `prefixes`.
  std::optional<std::size_t> longest_prefix(std::string_view path) const noexcept;

  // The lookup tables are derived from the lists.
  friend bool operator==(const Precedence& a, const Precedence& b) noexcept {
    return a.exact_ == b.exact_ && a.prefixes_ == b.prefixes_ && a.regexes_ == b.regexes_;
  }

 private:
  friend class LocationSetBuilder;

  // Lookups by string_view without building a std::string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // One node of the prefix trie. Its label is a run of bytes of `trie_text_`; the children of
  // a node are contiguous in `trie_`, in ascending order of their first byte, and
  // `trie_first_bytes_[i]` is the first byte of node i's label, so a child is found by a
  // binary search over a few contiguous bytes.
  struct TrieNode {
    std::uint32_t label_offset = 0;
    std::uint32_t label_len = 0;
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::uint32_t prefix = NO_PREFIX;  // index into prefixes_ of the first entry of this text
  };
  static constexpr std::uint32_t NO_PREFIX = UINT32_MAX;

  void index();
  void fill_trie(std::uint32_t node, const std::vector<std::uint32_t>& order, std::size_t lo,
                 std::size_t hi, std::size_t depth);

  std::vector<ExactEntry> exact_;
  std::vector<PrefixEntry> prefixes_;
  std::vector<RegexEntry> regexes_;

  // The first location pushed for each exact text.
  std::unordered_map<std::string, LocationId, TextHash, std::equal_to<>> exact_index_;
  std::vector<TrieNode> trie_;  // empty without prefixes; else trie_[0] is the root
  std::vector<unsigned char> trie_first_bytes_;
  std::string trie_text_;
};

namespace rules {

struct Routes {
  std::vector<RouteRule> rules;  // tried in order
  friend bool operator==(const Routes&, const Routes&) = default;
};

}  // namespace rules

using Rules = std::variant<rules::Routes, Precedence>;

struct LocationSet {
  Rules rules;

  // The location for a path without reading the request: route rules that carry guards are
  // skipped.
  std::optional<LocationId> select(std::string_view path) const noexcept;

  // The same with route guards evaluated against the request. The precedence form does not
  // read the facts.
  template <RequestFacts F>
  std::optional<LocationId> select_matching(std::string_view path, const F& facts) const;

  friend bool operator==(const LocationSet&, const LocationSet&) = default;
};

// Collects one server's locations in the order they are lowered; `build` consumes it.
class LocationSetBuilder {
 public:
  LocationSetBuilder() = default;

  // Files the entry by kind; a text pushed twice is filed twice (the first one pushed wins).
  void push(PathMatch path, LocationId location);

  // The precedence form, prefixes sorted stably by byte length, longest first.
  LocationSet build() &&;

 private:
  std::vector<ExactEntry> exact_;
  std::vector<PrefixEntry> prefixes_;
  std::vector<RegexEntry> regexes_;
};

// ---------------------------------------------------------------------------------------------
// Conditions

// A heap box with value semantics: copies deeply, compares by the value it holds. Lets a
// recursive variant hold one nested alternative.
template <class T>
class Box {
 public:
  Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
  Box(const Box& other) : ptr_(std::make_unique<T>(*other.ptr_)) {}
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = std::make_unique<T>(*other.ptr_);
    return *this;
  }
  // A moved-from box may only be assigned to or destroyed.
  Box(Box&&) noexcept = default;
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  const T& operator*() const noexcept { return *ptr_; }
  const T* operator->() const noexcept { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) { return *a.ptr_ == *b.ptr_; }

 private:
  std::unique_ptr<T> ptr_;
};

struct Condition;

namespace condition {

// if ($name): true unless the value is empty or "0".
struct Var {
  VarRef var = 0;
  friend bool operator==(const Var&, const Var&) = default;
};
// if ($name = value)
struct Eq {
  VarRef var = 0;
  Template value;
  friend bool operator==(const Eq&, const Eq&) = default;
};
// if ($name != value)
struct Ne {
  VarRef var = 0;
  Template value;
  friend bool operator==(const Ne&, const Ne&) = default;
};
// if ($name ~ re) and ~*
struct Match {
  VarRef var = 0;
  Pattern pattern;
  friend bool operator==(const Match&, const Match&) = default;
};
// if ($name !~ re) and !~*
struct NotMatch {
  VarRef var = 0;
  Pattern pattern;
  friend bool operator==(const NotMatch&, const NotMatch&) = default;
};
// -f, -d, -e, -x on the rendered path: the engine's rewrite phase asks the file system.
struct IsFile {
  Template path;
  friend bool operator==(const IsFile&, const IsFile&) = default;
};
struct IsDir {
  Template path;
  friend bool operator==(const IsDir&, const IsDir&) = default;
};
struct Exists {
  Template path;
  friend bool operator==(const Exists&, const Exists&) = default;
};
struct IsExecutable {
  Template path;
  friend bool operator==(const IsExecutable&, const IsExecutable&) = default;
};
// !-f, !-d, !-e, !-x
struct Not {
  Box<Condition> inner;
  friend bool operator==(const Not&, const Not&) = default;
};
// True when every member is; an empty list is true.
struct All {
  std::vector<Condition> conditions;
  friend bool operator==(const All&, const All&) = default;
};
// True when some member is; an empty list is false.
struct Any {
  std::vector<Condition> conditions;
  friend bool operator==(const Any&, const Any&) = default;
};

}  // namespace condition

struct Condition {
  std::variant<condition::Var, condition::Eq, condition::Ne, condition::Match, condition::NotMatch,
               condition::IsFile, condition::IsDir, condition::Exists, condition::IsExecutable,
               condition::Not, condition::All, condition::Any>
      kind;

  friend bool operator==(const Condition&, const Condition&) = default;
};

// What condition evaluation needs of a request's variables: a variable's value, a rendered
// template, and a match of a pattern against a variable that records its captures on success
// (and leaves earlier captures alone on failure).
template <class C>
concept ConditionContext = requires(C& ctx, VarRef var, const Template& tmpl, const Pattern& p) {
  {std::string_view(ctx.value(var))};
  {std::string_view(ctx.render(tmpl))};
  { ctx.match_and_capture(p, var) } -> std::convertible_to<bool>;
};

// Evaluates a condition. `Not` wrappers flip one negation bit applied to the inner result;
// file tests are false here, where no file system is at hand (the engine's rewrite phase
// answers them itself); `All` and `Any` stop at the first member that decides. `NotMatch`
// still records captures when the expression matched.
template <ConditionContext C>
bool evaluate(const Condition& condition, C& ctx);

// ---------------------------------------------------------------------------------------------
// Template definitions

template <RequestFacts F>
bool Guard::holds(const F& facts) const {
  return std::visit(
      overloaded{
          [&](const guard::Method& g) {
            const std::string_view method = facts.method();
            for (const auto& m : g.methods) {
              if (m == method) return true;
            }
            return false;
          },
          [&](const guard::Header& g) {
            const auto value = facts.header(g.name);
            if (!value) return g.test.holds(std::nullopt);
            return g.test.holds(std::string_view(*value));
          },
          [&](const guard::Query& g) { return g.test.holds(query_param(facts, g.name)); },
          [&](const guard::Cookie& g) {
            // Matched in place within the header value rather than through an owned copy.
            const auto header = facts.header("cookie");
            if (!header) return g.test.holds(std::nullopt);
            return g.test.holds(cookie_in(std::string_view(*header), g.name));
          },
      },
      kind);
}

template <RequestFacts F>
std::optional<LocationId> LocationSet::select_matching(std::string_view path,
                                                       const F& facts) const {
  if (const auto* precedence = std::get_if<Precedence>(&rules)) return precedence->select(path);
  for (const auto& rule : std::get<rules::Routes>(rules).rules) {
    if (!rule.path.matches(path)) continue;
    bool all = true;
    for (const auto& guard : rule.guards) {
      if (!guard.holds(facts)) {
        all = false;
        break;
      }
    }
    if (all) return rule.location;
  }
  return std::nullopt;
}

template <ConditionContext C>
bool evaluate(const Condition& condition, C& ctx) {
  bool negated = false;
  const Condition* current = &condition;
  while (const auto* inner = std::get_if<condition::Not>(&current->kind)) {
    negated = !negated;
    current = &*inner->inner;
  }
  const bool result =
      std::visit(overloaded{
                     [&](const condition::Var& c) {
                       // Held by reference: the context may hand back an owned temporary.
                       const auto& held = ctx.value(c.var);
                       const std::string_view value(held);
                       return !value.empty() && value != "0";
                     },
                     [&](const condition::Eq& c) {
                       // Both sides held in locals: either may be a temporary owned string.
                       const auto& value = ctx.value(c.var);
                       const auto& rendered = ctx.render(c.value);
                       return std::string_view(value) == std::string_view(rendered);
                     },
                     [&](const condition::Ne& c) {
                       const auto& value = ctx.value(c.var);
                       const auto& rendered = ctx.render(c.value);
                       return std::string_view(value) != std::string_view(rendered);
                     },
                     [&](const condition::Match& c) {
                       return static_cast<bool>(ctx.match_and_capture(c.pattern, c.var));
                     },
                     [&](const condition::NotMatch& c) {
                       return !static_cast<bool>(ctx.match_and_capture(c.pattern, c.var));
                     },
                     [](const condition::IsFile&) { return false; },
                     [](const condition::IsDir&) { return false; },
                     [](const condition::Exists&) { return false; },
                     [](const condition::IsExecutable&) { return false; },
                     [](const condition::Not&) -> bool { std::abort(); },  // unwrapped above
                     [&](const condition::All& c) {
                       for (const auto& member : c.conditions) {
                         if (!evaluate(member, ctx)) return false;
                       }
                       return true;
                     },
                     [&](const condition::Any& c) {
                       for (const auto& member : c.conditions) {
                         if (evaluate(member, ctx)) return true;
                       }
                       return false;
                     },
                 },
                 current->kind);
  return result != negated;
}

}  // namespace kiv::ir::matcher
