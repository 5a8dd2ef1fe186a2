#pragma once

// Compiled regular expressions of a configuration.
//
// Every expression of a configuration (regular-expression locations, server names, map keys,
// rewrite patterns, if conditions, split_path_info, gzip_disable) is compiled once, while the
// configuration is lowered, into a `Pattern`. A `Pattern` is immutable afterwards and lives as
// long as the configuration model that holds it; every serving thread matches against the same
// object at once. The only mutable state is per-thread: a PCRE2 match-data block and a buffer
// of group views in thread-local storage, and for the linear-time engine one search copy of
// the expression per matching thread. Matching therefore takes no shared lock and allocates
// nothing once a thread has matched the pattern before.
//
// Most configuration expressions are a plain text anchored at one end, such as `\.php$` or
// `^/api/`. A Pcre expression of that shape also keeps the text itself, and matching it
// compares bytes instead of running PCRE2, with the same results; PCRE2 still compiles it, so
// errors, groups and `engine()` are the same either way.
//
// A `Pattern` keeps its source text and flags beside the compiled form, so it can be compared,
// printed in errors and compiled again when copied.
//
// Subjects come from clients, and an expression with nested repeats can backtrack for an
// exponential time. PCRE2 matching therefore runs under limits that keep one attempt within
// about a millisecond and its memory within a few megabytes; an attempt that reaches one
// counts as no match, and the first time a pattern does so on a thread it is reported through
// the hook that `set_limit_report` installs.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"

// Compiled-code types of the two libraries, declared here so that users of patterns do not
// pull the libraries' headers in.
struct pcre2_real_code_8;
namespace re2 {
class RE2;
}

namespace kiv::ir::pattern {

// Which library compiles and matches an expression. Configuration expressions are always
// `Pcre`; `Builtin` is the linear-time engine, for callers that need a matching-time bound.
enum class Dialect : std::uint8_t { Builtin, Pcre };

// "Builtin" or "Pcre": the name used in error messages.
std::string_view dialect_name(Dialect dialect) noexcept;

// The limits of one PCRE2 match attempt. PCRE2 counts them afresh at each position of the
// subject where an unanchored search starts an attempt.
// Backtracking steps: about a millisecond of work on current machines.
inline constexpr std::uint32_t PCRE_MATCH_LIMIT_STEPS = 100'000;
// Nested backtracking points: each costs a frame of memory, and a repeated group leaves one or
// two behind per repetition, so a group repeated over a few thousand bytes still matches.
inline constexpr std::uint32_t PCRE_DEPTH_LIMIT = 10'000;
// The memory for those frames, which stays with the thread's match block for reuse.
inline constexpr std::uint32_t PCRE_HEAP_LIMIT_KIB = 8 * 1024;

// Which limit an attempt reached.
enum class MatchLimit : std::uint8_t { Steps, Depth, Heap };

class Pattern;

// Told that a match of `pattern` stopped at `limit` and so counted as no match; called at most
// once per pattern and thread, on the matching thread. It must not match patterns itself.
using LimitReport = void (*)(const Pattern& pattern, MatchLimit limit) noexcept;

// Installs the report for every thread; null (the default) reports nothing. The daemon sets it
// once at start-up, before any serving thread matches.
void set_limit_report(LimitReport report) noexcept;

struct PatternError {
  // The expression did not compile. `message` is the compiler's own description.
  struct Compile {
    Dialect dialect = Dialect::Pcre;
    std::string pattern;
    std::string message;

    friend bool operator==(const Compile&, const Compile&) = default;
  };

  std::variant<Compile> kind;

  // "invalid {dialect} regex `{source}`: {message}"
  std::string message() const;
  // The variant name and its fields by name, for diagnostics and test output:
  // Compile { dialect: Pcre, pattern: "(", message: "..." }
  std::string debug() const;

  friend bool operator==(const PatternError&, const PatternError&) = default;
};

// The byte offsets [start, end) of one capture group within the subject.
struct CaptureRange {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const CaptureRange&, const CaptureRange&) = default;
};

// Group 0 (the whole match) first, then groups 1..capture_count; a group that took no part in
// the match has no range. Callers keep one list per request and pass it again, so that filling
// it allocates only until its capacity has grown.
using CaptureList = std::vector<std::optional<CaptureRange>>;

// A named group of an expression and the number of the group it names.
struct NamedGroup {
  std::string name;
  std::uint32_t group = 0;

  friend bool operator==(const NamedGroup&, const NamedGroup&) = default;
};

struct PcreCodeFree {
  void operator()(pcre2_real_code_8* code) const noexcept;
};
struct Re2Delete {
  void operator()(re2::RE2* re) const noexcept;
};
// Per-thread copies of a compiled expression of the linear-time engine (defined with the
// matcher).
struct BuiltinCopies;
struct BuiltinCopiesDelete {
  void operator()(BuiltinCopies* copies) const noexcept;
};

// The compiled form.
struct PcreEngine {
  // Never written after compilation; each thread matches with a match-data block of its own,
  // kept in thread-local storage by the matcher.
  std::unique_ptr<pcre2_real_code_8, PcreCodeFree> code;
};
struct BuiltinEngine {
  // The compiled expression. The linear-time engine keeps its search cache inside the
  // compiled object behind a lock of its own, which serving threads would contend on; so each
  // thread that matches searches with its own copy, made on its first match, and only a
  // thread beyond the number of per-thread slots falls back to this shared one.
  std::unique_ptr<re2::RE2, Re2Delete> re;
  std::unique_ptr<BuiltinCopies, BuiltinCopiesDelete> copies;
};
using Engine = std::variant<PcreEngine, BuiltinEngine>;

// A Pcre expression that stands for one fixed text: an optional `^`, literal characters, an
// optional `$`. Matching it needs only these, read in place.
struct Literal {
  // The text; in lower case when the pattern is caseless (it then holds only ASCII bytes).
  std::string bytes;
  bool at_start = false;  // `^`: only at offset 0
  bool at_end = false;    // `$`: at the end, or before a newline that ends the subject

  friend bool operator==(const Literal&, const Literal&) = default;
};

class Pattern {
 public:
  // Compiles `source` in the given dialect, letters matching regardless of case when
  // `caseless` is set. Matching is never anchored unless the expression anchors itself.
  static Expected<Pattern, PatternError> compile(std::string_view source, bool caseless,
                                                 Dialect dialect);
  // A configuration expression: `compile` in the `Pcre` dialect.
  static Expected<Pattern, PatternError> config(std::string_view source, bool caseless);

  // A copy is compiled again from the source with the same flag and dialect. Since the source
  // compiled once, a failure to recompile is a broken invariant and aborts the process.
  Pattern(const Pattern& other);
  Pattern& operator=(const Pattern& other);
  // A moved-from pattern may only be assigned to or destroyed.
  Pattern(Pattern&&) noexcept = default;
  Pattern& operator=(Pattern&&) noexcept = default;
  ~Pattern() = default;

  // True when the expression matches anywhere in `subject`. Errors inside the matcher (such
  // as a resource limit) count as no match.
  bool is_match(std::string_view subject) const noexcept;

  // Searches `subject` once. Without a match (or on a matcher error) returns false and leaves
  // `out` empty; with a match fills `out` with capture_count() + 1 entries and returns true.
  bool capture_ranges(std::string_view subject, CaptureList& out) const;

  // The number of capture groups, not counting group 0.
  std::uint32_t capture_count() const noexcept { return capture_count_; }
  // The named groups, sorted by name.
  std::span<const NamedGroup> names() const noexcept { return names_; }

  const std::string& source() const noexcept { return *source_; }
  bool caseless() const noexcept { return caseless_; }
  Dialect dialect() const noexcept { return dialect_; }
  const Engine& engine() const noexcept { return engine_; }
  // The text a Pcre expression stands for, when it is a literal matched without the engine.
  const std::optional<Literal>& literal() const noexcept { return literal_; }

  // Patterns are equal when source, caseless flag and dialect are; the compiled forms are
  // not compared.
  friend bool operator==(const Pattern& a, const Pattern& b) noexcept {
    return a.caseless_ == b.caseless_ && a.dialect_ == b.dialect_ &&
           (a.source_ == b.source_ || *a.source_ == *b.source_);
  }

 private:
  Pattern(Engine engine, std::optional<Literal> literal, std::shared_ptr<const std::string> source,
          bool caseless, Dialect dialect, std::uint32_t capture_count,
          std::vector<NamedGroup> names) noexcept;
  static Expected<Pattern, PatternError> build(std::shared_ptr<const std::string> source,
                                               bool caseless, Dialect dialect);
  static Pattern rebuild(const Pattern& other);
  // Reports that an attempt reached a limit, unless this thread reported this pattern before.
  void limit_reached(int pcre_error) const noexcept;

  Engine engine_;
  // Set when the expression is a literal text: matching then compares bytes and never calls
  // the engine.
  std::optional<Literal> literal_;
  std::shared_ptr<const std::string> source_;
  bool caseless_ = false;
  Dialect dialect_ = Dialect::Pcre;
  std::uint32_t capture_count_ = 0;
  std::vector<NamedGroup> names_;
  // Tells patterns apart for the once-per-thread limit report; a copy, compiled anew, gets
  // its own.
  std::uint64_t serial_ = 0;
};

}  // namespace kiv::ir::pattern

template <>
struct fmt::formatter<kiv::ir::pattern::Dialect> : fmt::formatter<std::string_view> {
  auto format(kiv::ir::pattern::Dialect dialect, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kiv::ir::pattern::dialect_name(dialect), ctx);
  }
};

// An error prints as its message.
template <>
struct fmt::formatter<kiv::ir::pattern::PatternError> : fmt::formatter<std::string_view> {
  auto format(const kiv::ir::pattern::PatternError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
  }
};

// A pattern prints as its source text, as written in the configuration.
template <>
struct fmt::formatter<kiv::ir::pattern::Pattern> : fmt::formatter<std::string_view> {
  auto format(const kiv::ir::pattern::Pattern& pattern, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(pattern.source(), ctx);
  }
};
