/*
 * Decides which location serves a request path and whether a single request value passes a test.
 * The builder sorts path patterns by kind and orders the prefixes by length, then derives an index
 * over the exact texts and a compressed trie over the prefixes. Path selection consults those two
 * first and runs regular expressions only when neither settles the choice. The trie stores
 * positions in the sorted prefix list, so it holds good only while that list stays unchanged.
 */
#include "kiv/ir/matcher.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include "kiv/common/text.hpp"

namespace kiv::ir::matcher {

namespace {

// `pos` must not exceed the text's size: substr would throw, and inside a noexcept function that
// ends the process. The length checks in `affix` ensure it.
bool ascii_iequal_at(std::string_view text, std::size_t pos, std::string_view pattern) noexcept {
  return common::iequals(text.substr(pos, pattern.size()), pattern);
}

bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

std::size_t common_prefix_len(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path patterns

std::string_view segment_base(std::string_view text) noexcept {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  // A text made only of slashes leaves the empty text; "/api/" leaves "/api".
  return text;
}

// The result counts the path bytes the pattern accounts for. Exact and regex matches claim the
// whole path, the two prefix kinds only their own part.
std::optional<std::size_t> PathMatch::match_len(std::string_view path) const noexcept {
  return std::visit(overloaded{
                        [&](const path_match::Exact& m) -> std::optional<std::size_t> {
                          if (path == m.text) return path.size();
                          return std::nullopt;
                        },
                        [&](const path_match::PrefixStop& m) -> std::optional<std::size_t> {
                          // A plain byte comparison with no segment boundary: "/img" also matches
                          // "/images/a.png", with length 4.
                          if (path.starts_with(m.text)) return m.text.size();
                          return std::nullopt;
                        },
                        [&](const path_match::Prefix& m) -> std::optional<std::size_t> {
                          // Matches whole segments only. "/api/" is reduced to "/api", so "/api"
                          // and "/api/v1" match with length 4 while "/apix" does not.
                          const std::string_view base = segment_base(m.text);
                          if (!path.starts_with(base)) return std::nullopt;
                          // The size test comes first because it keeps the index in range when the
                          // path is exactly the base.
                          if (path.size() == base.size() || path[base.size()] == '/')
                            return base.size();
                          return std::nullopt;
                        },
                        [&](const path_match::Regex& m) -> std::optional<std::size_t> {
                          if (m.pattern.is_match(path)) return path.size();
                          return std::nullopt;
                        },
                    },
                    kind);
}

// ---------------------------------------------------------------------------------------------
// Request facts

std::optional<std::string_view> query_param_in(std::string_view query,
                                               std::string_view name) noexcept {
  // Goes through the pieces between "&" from left to right and returns the first match, so
  // "a=1&a=2" gives "1" for "a". Bytes are compared and returned as they stand, without
  // percent-decoding.
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare name counts as present with an empty value, which differs from the empty optional
      // for a missing name. The view still points into the query.
      if (piece == name) return std::string_view(piece.data() + piece.size(), 0);
    } else if (piece.substr(0, eq) == name) {
      // Only the first "=" separates, so "a=b=c" gives "b=c".
      return piece.substr(eq + 1);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

std::optional<std::string_view> cookie_in(std::string_view header, std::string_view name) noexcept {
  while (true) {
    const std::size_t semi = header.find(';');
    std::string_view piece = header.substr(0, semi);
    while (!piece.empty() && is_ascii_space(static_cast<unsigned char>(piece.front()))) {
      piece.remove_prefix(1);
    }
    const std::size_t eq = piece.find('=');
    // A piece without "=" ends the whole search, including the empty piece after a trailing ";".
    if (eq == std::string_view::npos) return std::nullopt;
    if (piece.substr(0, eq) == name) return piece.substr(eq + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    header.remove_prefix(semi + 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Value tests

bool affix(std::string_view value, std::string_view pattern, bool caseless,
           AffixPosition position) noexcept {
  // Also protects the code below: the end position `value.size() - pattern.size()` would wrap
  // around for a longer pattern.
  if (pattern.size() > value.size()) return false;
  switch (position) {
    case AffixPosition::Start:
      return caseless ? ascii_iequal_at(value, 0, pattern) : value.starts_with(pattern);
    case AffixPosition::End:
      return caseless ? ascii_iequal_at(value, value.size() - pattern.size(), pattern)
                      : value.ends_with(pattern);
    case AffixPosition::Anywhere:
      if (!caseless) return value.find(pattern) != std::string_view::npos;
      // Tries each start at which the pattern still fits. An empty pattern matches at position 0,
      // even in an empty value.
      for (std::size_t pos = 0; pos + pattern.size() <= value.size(); ++pos) {
        if (ascii_iequal_at(value, pos, pattern)) return true;
      }
      return false;
  }
  return false;
}

// Accepts a decimal integer with an optional sign and surrounding space, and nothing else: " +5 "
// gives 5, while "5x", "" and a number beyond 64 signed bits give nothing.
std::optional<std::int64_t> parse_range_value(std::string_view value) noexcept {
  value = common::trim_unicode_space(value);
  bool plus = false;
  if (!value.empty() && value.front() == '+') {
    plus = true;
    value.remove_prefix(1);
  }
  // from_chars takes a "-" itself; after a "+" nothing but digits may follow.
  const std::string_view digits = (!plus && value.starts_with('-')) ? value.substr(1) : value;
  // Rejects "+-5": the plus is already removed, and from_chars alone would read the rest as -5.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

bool ValueMatch::holds(std::optional<std::string_view> value) const noexcept {
  // Presence is the one test that an absent value can decide by itself, so it is handled before
  // the value is read.
  if (std::holds_alternative<value_test::Present>(test)) return value.has_value() != negate;
  // An absent value fails the other tests, and negation turns that failure into success.
  if (!value) return negate;
  const std::string_view v = *value;
  const bool result =
      std::visit(overloaded{
                     [&](const value_test::Equal& t) {
                       return caseless ? common::iequals(v, t.text) : v == t.text;
                     },
                     [&](const value_test::Prefix& t) {
                       return affix(v, t.text, caseless, AffixPosition::Start);
                     },
                     [&](const value_test::Suffix& t) {
                       return affix(v, t.text, caseless, AffixPosition::End);
                     },
                     [&](const value_test::Contains& t) {
                       return affix(v, t.text, caseless, AffixPosition::Anywhere);
                     },
                     [&](const value_test::Regex& t) { return t.pattern.is_match(v); },
                     [](const value_test::Present&) { return true; },  // decided above
                     [&](const value_test::Range& t) {
                       const auto n = parse_range_value(v);
                       // The range is half open: with min 200 and max 300, 299 passes and 300 does
                       // not. Text that is no number fails, and so passes when negated.
                       return n && t.min <= *n && *n < t.max;
                     },
                 },
                 test);
  return result != negate;
}

// ---------------------------------------------------------------------------------------------
// Precedence

std::optional<std::size_t> Precedence::longest_prefix(std::string_view path) const noexcept {
  // Returns a position in `prefixes_`, not a location. The walk starts at the root and remembers
  // the last node at which a configured text ends, so a dead end further down still yields the
  // longest match.
  if (trie_.empty()) return std::nullopt;
  std::uint32_t best = NO_PREFIX;
  std::uint32_t node = 0;
  std::size_t pos = 0;
  while (true) {
    const TrieNode& n = trie_[node];
    // The length test must precede memcmp, which would otherwise read past the path. A label
    // matched only in part ends the walk.
    if (path.size() - pos < n.label_len ||
        std::memcmp(path.data() + pos, trie_text_.data() + n.label_offset, n.label_len) != 0) {
      break;
    }
    pos += n.label_len;
    if (n.prefix != NO_PREFIX) best = n.prefix;
    if (pos == path.size() || n.child_count == 0) break;
    // The first bytes of a node's children lie side by side in ascending order, which the binary
    // search needs.
    const auto* first = trie_first_bytes_.data() + n.first_child;
    const auto* last = first + n.child_count;
    // Unsigned, like the stored bytes and the string ordering that sorted them; a signed char
    // would misplace bytes above 0x7F.
    const auto want = static_cast<unsigned char>(path[pos]);
    const auto* found = std::lower_bound(first, last, want);
    if (found == last || *found != want) break;
    // `trie_first_bytes_` runs parallel to `trie_`, so the byte's position is the child's node
    // number. `pos` stays put because the child's label includes this byte.
    node = static_cast<std::uint32_t>(found - trie_first_bytes_.data());
  }
  if (best == NO_PREFIX) return std::nullopt;
  return best;
}

std::optional<LocationId> Precedence::select(std::string_view path) const noexcept {
  if (!exact_index_.empty()) {
    if (const auto it = exact_index_.find(path); it != exact_index_.end()) return it->second;
  }
  const auto prefix = longest_prefix(path);
  // Only the longest matching prefix can stop the regexes. If "/a" stops but "/a/b" does not,
  // "/a/b/c" still goes on to them.
  if (prefix && prefixes_[*prefix].stop) return prefixes_[*prefix].location;
  // The first matching pattern in push order wins, and it beats the prefix found above.
  for (const auto& entry : regexes_) {
    if (entry.pattern.is_match(path)) return entry.location;
  }
  if (prefix) return prefixes_[*prefix].location;
  return std::nullopt;
}

void Precedence::index() {
  exact_index_.clear();
  exact_index_.reserve(exact_.size());
  // try_emplace keeps the existing entry, so the first of several equal texts wins.
  for (const auto& entry : exact_) exact_index_.try_emplace(entry.text, entry.location);

  trie_.clear();
  trie_first_bytes_.clear();
  trie_text_.clear();
  // An empty trie is how `longest_prefix` recognises that there are no prefixes; `fill_trie` needs
  // at least one text.
  if (prefixes_.empty()) return;
  // One trie entry per distinct text: the first entry of `prefixes_` with that text, which is
  // the one pushed first since the sort by length is stable.
  std::vector<std::uint32_t> order(prefixes_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return prefixes_[a].text < prefixes_[b].text;
  });
  order.erase(std::unique(order.begin(), order.end(),
                          [&](std::uint32_t a, std::uint32_t b) {
                            return prefixes_[a].text == prefixes_[b].text;
                          }),
              order.end());
  trie_.emplace_back();
  trie_first_bytes_.push_back(0);  // the root is nobody's child
  fill_trie(0, order, 0, order.size(), 0);
}

// Fills node `node` with the texts order[lo, hi), which are sorted, distinct and share their
// first `depth` bytes. The node's label runs up to the texts' longest common prefix; its
// children split the remaining texts by the byte after it.
void Precedence::fill_trie(std::uint32_t node, const std::vector<std::uint32_t>& order,
                           std::size_t lo, std::size_t hi, std::size_t depth) {
  const std::string_view first = prefixes_[order[lo]].text;
  const std::string_view last = prefixes_[order[hi - 1]].text;
  // In a sorted range, whatever the first and last text share, all those between share too.
  const std::size_t common = common_prefix_len(first, last);

  // The offset has to be taken before the label is appended. For "/", "/api" and "/app" the root's
  // label is "/", its child's "ap", and the two leaves' "i" and "p".
  trie_[node].label_offset = static_cast<std::uint32_t>(trie_text_.size());
  trie_[node].label_len = static_cast<std::uint32_t>(common - depth);
  trie_text_.append(first.substr(depth, common - depth));
  if (first.size() == common) {
    trie_[node].prefix = order[lo];
    ++lo;  // sorted and distinct: only the first text can end here
  }

  // The groups of texts that continue with the same byte, each one child.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = lo; i < hi;) {
    // In range, because the one text that could end at `common` was skipped above.
    const char byte = prefixes_[order[i]].text[common];
    std::size_t j = i + 1;
    while (j < hi && prefixes_[order[j]].text[common] == byte) ++j;
    groups.emplace_back(i, j);
    i = j;
  }
  const auto first_child = static_cast<std::uint32_t>(trie_.size());
  trie_[node].first_child = first_child;
  trie_[node].child_count = static_cast<std::uint32_t>(groups.size());
  // The children are reserved as one block before any recursion, since descendants append their
  // own nodes. Resizing may move the nodes, hence the access by number throughout.
  trie_.resize(trie_.size() + groups.size());
  for (const auto& [g_lo, g_hi] : groups) {
    trie_first_bytes_.push_back(static_cast<unsigned char>(prefixes_[order[g_lo]].text[common]));
  }
  for (std::size_t k = 0; k < groups.size(); ++k) {
    // Passing `common` as the depth puts the branching byte into the child's label. That label is
    // therefore never empty, and the recursion ends.
    fill_trie(first_child + static_cast<std::uint32_t>(k), order, groups[k].first, groups[k].second,
              common);
  }
}

// ---------------------------------------------------------------------------------------------
// Location sets

std::optional<LocationId> LocationSet::select(std::string_view path) const noexcept {
  if (const auto* precedence = std::get_if<Precedence>(&rules)) return precedence->select(path);
  for (const auto& rule : std::get<rules::Routes>(rules).rules) {
    // Routes are tried in order. Only the path is known here, so a rule with guards is passed
    // over.
    if (rule.guards.empty() && rule.path.matches(path)) return rule.location;
  }
  return std::nullopt;
}

// Moves the text or pattern out of `path` into the list for its kind; each list keeps push order,
// on which the handling of duplicates relies.
void LocationSetBuilder::push(PathMatch path, LocationId location) {
  std::visit(overloaded{
                 [&](path_match::Exact& m) {
                   exact_.push_back({std::move(m.text), location});
                 },
                 [&](path_match::PrefixStop& m) {
                   prefixes_.push_back({std::move(m.text), true, location});
                 },
                 [&](path_match::Prefix& m) {
                   prefixes_.push_back({std::move(m.text), false, location});
                 },
                 [&](path_match::Regex& m) {
                   regexes_.push_back({std::move(m.pattern), location});
                 },
             },
             path.kind);
}

LocationSet LocationSetBuilder::build() && {
  // Longest first, with equal lengths left in push order. This must happen before `index`, which
  // records positions in the sorted list.
  std::stable_sort(
      prefixes_.begin(), prefixes_.end(),
      [](const PrefixEntry& a, const PrefixEntry& b) { return a.text.size() > b.text.size(); });
  Precedence precedence;
  precedence.exact_ = std::move(exact_);
  precedence.prefixes_ = std::move(prefixes_);
  precedence.regexes_ = std::move(regexes_);
  precedence.index();
  return LocationSet{std::move(precedence)};
}

}  // namespace kiv::ir::matcher
