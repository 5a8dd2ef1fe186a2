#include "kiv/ir/pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <kiv/common/overloaded.hpp>
#include <latch>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv::ir::pattern {

// Readable failure output for the value types under test.
void PrintTo(const PatternError& error, std::ostream* os) { *os << error.debug(); }
void PrintTo(const CaptureRange& range, std::ostream* os) {
  *os << "(" << range.start << ", " << range.end << ")";
}
void PrintTo(const Literal& literal, std::ostream* os) {
  *os << (literal.at_start ? "^" : "") << fmt::format("{:?}", literal.bytes)
      << (literal.at_end ? "$" : "");
}
void PrintTo(const Pattern& pattern, std::ostream* os) {
  *os << dialect_name(pattern.dialect()) << (pattern.caseless() ? " caseless " : " ") << "`"
      << pattern.source() << "`";
}

namespace {

constexpr Dialect BOTH[] = {Dialect::Pcre, Dialect::Builtin};

Pattern must_compile(std::string_view source, bool caseless, Dialect dialect) {
  auto pattern = Pattern::compile(source, caseless, dialect);
  if (!pattern) {
    ADD_FAILURE() << pattern.error().message();
    std::abort();
  }
  return std::move(*pattern);
}

std::optional<CaptureRange> range(std::size_t start, std::size_t end) {
  return CaptureRange{start, end};
}
constexpr std::nullopt_t NONE = std::nullopt;

TEST(Pattern, MatchesAnywhereWithFlagsAndDialect) {
  struct Case {
    const char* source;
    bool caseless;
    const char* subject;
    bool pcre;     // expected in the Pcre dialect
    bool builtin;  // expected in the Builtin dialect
  };
  const Case cases[] = {
      {"^/a", true, "/A/b", true, true},
      {"^/a", false, "/A/b", false, false},
      {"^/a", false, "/a/b", true, true},
      // Unanchored unless the expression anchors itself.
      {"img", false, "/static/img/x.png", true, true},
      {"^img", false, "/static/img/x.png", false, false},
      {"\\.(php|jpg|png)$", true, "/Gallery/PHOTO.PNG", true, true},
      {"\\.(php|jpg|png)$", false, "/Gallery/PHOTO.PNG", false, false},
      {"\\.(php|jpg|png)$", true, "/index.php/extra", false, false},
      {"^$", false, "", true, true},
      {"x", false, "", false, false},
      // Pcre works on bytes: one "." is one byte, so a two-byte letter is two characters;
      // the linear-time engine reads UTF-8 and sees one character.
      {"^.$", false, "\xC3\xA9", false, true},
      {"^..$", false, "\xC3\xA9", true, false},
      // Caseless folding: Pcre folds ASCII letters only, the linear-time engine folds
      // Unicode letters (É and é).
      {"^\xC3\xA9$", true, "\xC3\x89", false, true},
      {"^abc$", true, "AbC", true, true},
      // Bytes that are not UTF-8 are matched, not refused.
      {"^/a", false, "/a\xFF\xFE", true, true},
  };
  for (const auto& c : cases) {
    for (const Dialect dialect : BOTH) {
      SCOPED_TRACE(
          fmt::format("{} `{}` caseless={} on `{}`", dialect, c.source, c.caseless, c.subject));
      const Pattern pattern = must_compile(c.source, c.caseless, dialect);
      EXPECT_EQ(pattern.is_match(c.subject), dialect == Dialect::Pcre ? c.pcre : c.builtin);
    }
  }
}

TEST(Pattern, EmptyViewWithoutStorage) {
  // A default-constructed view has no data pointer; it is still the empty subject, and a group
  // that matched empty text at its start still took part.
  for (const Dialect dialect : BOTH) {
    SCOPED_TRACE(dialect_name(dialect));
    const Pattern pattern = must_compile("^()(x)?$", false, dialect);
    EXPECT_TRUE(pattern.is_match(std::string_view{}));
    CaptureList out;
    ASSERT_TRUE(pattern.capture_ranges(std::string_view{}, out));
    EXPECT_EQ(out, (CaptureList{range(0, 0), range(0, 0), NONE}));
  }
}

TEST(Pattern, CaptureRanges) {
  struct Case {
    const char* source;
    const char* subject;
    CaptureList expected;  // the same in both dialects
  };
  const Case cases[] = {
      // An optional group that took no part has no range; the later group still does.
      {"^/(a)?(b)", "/b", {range(0, 2), NONE, range(1, 2)}},
      // Unmatched groups at the end are reported too, one entry per group.
      {"^/(x)?(y)?", "/", {range(0, 1), NONE, NONE}},
      {"(a)|(b)", "xb", {range(1, 2), NONE, range(1, 2)}},
      {"(\\d+)", "ab12c", {range(2, 4), range(2, 4)}},
      {"^(.+\\.php)(/.+)$", "/app/index.php/a/b", {range(0, 18), range(0, 14), range(14, 18)}},
      {"(?:a)(b)", "ab", {range(0, 2), range(1, 2)}},
      {"z*", "abc", {range(0, 0)}},
      // A group inside a repetition reports its last iteration.
      {"(?:(\\w)-)+", "a-b-c", {range(0, 4), range(2, 3)}},
  };
  for (const auto& c : cases) {
    for (const Dialect dialect : BOTH) {
      SCOPED_TRACE(fmt::format("{} `{}` on `{}`", dialect, c.source, c.subject));
      const Pattern pattern = must_compile(c.source, false, dialect);
      CaptureList out{range(7, 9)};  // stale entries from an earlier use are dropped
      ASSERT_TRUE(pattern.capture_ranges(c.subject, out));
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(out.size(), pattern.capture_count() + 1u);
    }
  }
}

TEST(Pattern, CaptureRangesWithoutMatchEmptiesTheList) {
  for (const Dialect dialect : BOTH) {
    SCOPED_TRACE(dialect_name(dialect));
    const Pattern pattern = must_compile("^/(a)(b)", false, dialect);
    CaptureList out{range(0, 3), NONE, range(1, 2)};
    EXPECT_FALSE(pattern.capture_ranges("/ax", out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(Pattern, CaptureCountAndNames) {
  struct Case {
    const char* source;
    std::uint32_t capture_count;
    std::vector<NamedGroup> names;  // sorted by name
  };
  const Case cases[] = {
      {"^/plain$", 0, {}},
      {"(?:x)(y)", 1, {}},
      {"^(?P<script>.+\\.php)(?P<info>/.*)$", 2, {{"info", 2}, {"script", 1}}},
      {"(a)(?P<mid>b)(c)", 3, {{"mid", 2}}},
  };
  for (const auto& c : cases) {
    for (const Dialect dialect : BOTH) {
      SCOPED_TRACE(fmt::format("{} `{}`", dialect, c.source));
      const Pattern pattern = must_compile(c.source, false, dialect);
      EXPECT_EQ(pattern.capture_count(), c.capture_count);
      EXPECT_EQ(std::vector<NamedGroup>(pattern.names().begin(), pattern.names().end()), c.names);
    }
  }
  // Pcre also takes the (?<name>...) and (?'name'...) spellings.
  const Pattern pcre = must_compile("(?<year>\\d{4})-(?'month'\\d\\d)", false, Dialect::Pcre);
  EXPECT_EQ(pcre.capture_count(), 2u);
  EXPECT_EQ(std::vector<NamedGroup>(pcre.names().begin(), pcre.names().end()),
            (std::vector<NamedGroup>{{"month", 2}, {"year", 1}}));
}

TEST(Pattern, CompileErrorsCarryTheExactText) {
  struct Case {
    const char* source;
    Dialect dialect;
    const char* message;  // the compiler's own text
  };
  const Case cases[] = {
      {"(", Dialect::Pcre,
       "PCRE2: error compiling pattern at offset 1: missing closing parenthesis"},
      {"(", Dialect::Builtin, "missing ): ("},
      {"a{2,1}", Dialect::Pcre,
       "PCRE2: error compiling pattern at offset 5: numbers out of order in {} quantifier"},
      {"[z-a]", Dialect::Pcre,
       "PCRE2: error compiling pattern at offset 3: range out of order in character class"},
      {"[z-a]", Dialect::Builtin, "invalid character class range: z-a"},
      // Back-references and lookarounds exist only in Pcre.
      {"(a)\\1", Dialect::Builtin, "invalid escape sequence: \\1"},
      {"a(?=b)", Dialect::Builtin, "invalid perl operator: (?="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} `{}`", c.dialect, c.source));
    const auto pattern = Pattern::compile(c.source, false, c.dialect);
    ASSERT_FALSE(pattern.has_value());
    const PatternError& error = pattern.error();
    EXPECT_EQ(error, (PatternError{PatternError::Compile{c.dialect, c.source, c.message}}));
    EXPECT_EQ(error.message(), fmt::format("invalid {} regex `{}`: {}", dialect_name(c.dialect),
                                           c.source, c.message));
    EXPECT_EQ(fmt::format("{}", error), error.message());
  }
  // The same expressions compile in Pcre.
  EXPECT_TRUE(Pattern::config("(a)\\1", false).has_value());
  EXPECT_TRUE(Pattern::config("a(?=b)", false).has_value());
}

TEST(Pattern, ConfigCompilesInPcreAndReadsBack) {
  const auto pattern = Pattern::config("\\.PHP$", true);
  ASSERT_TRUE(pattern.has_value());
  EXPECT_EQ(pattern->dialect(), Dialect::Pcre);
  EXPECT_TRUE(pattern->caseless());
  EXPECT_EQ(pattern->source(), "\\.PHP$");
  EXPECT_EQ(fmt::format("{}", *pattern), "\\.PHP$");
  EXPECT_TRUE(pattern->is_match("/index.php"));

  const auto error = Pattern::config("(", false);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().message(),
            "invalid Pcre regex `(`: PCRE2: error compiling pattern at offset 1: missing closing "
            "parenthesis");
}

TEST(PatternError, DebugFormNamesTheFields) {
  const PatternError error{PatternError::Compile{Dialect::Builtin, "a\"(\\", "missing ): a\"(\\"}};
  EXPECT_EQ(error.debug(),
            "Compile { dialect: Builtin, pattern: \"a\\\"(\\\\\", message: \"missing ): "
            "a\\\"(\\\\\" }");
}

TEST(Pattern, EqualityIgnoresTheCompiledForm) {
  const Pattern a = must_compile("^/a", false, Dialect::Pcre);
  EXPECT_EQ(a, must_compile("^/a", false, Dialect::Pcre));
  EXPECT_NE(a, must_compile("^/a", true, Dialect::Pcre));
  EXPECT_NE(a, must_compile("^/a", false, Dialect::Builtin));
  EXPECT_NE(a, must_compile("^/b", false, Dialect::Pcre));
}

TEST(Pattern, CopyCompilesAgainAndMatchesTheSame) {
  for (const Dialect dialect : BOTH) {
    SCOPED_TRACE(dialect_name(dialect));
    const Pattern original = must_compile("^/(?P<dir>[a-z]+)/(\\d+)?", true, dialect);
    const Pattern copy = original;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy, original);
    EXPECT_EQ(copy.capture_count(), original.capture_count());
    EXPECT_TRUE(std::ranges::equal(copy.names(), original.names()));
    // A compiled form of its own, not a second owner of the original's.
    const auto compiled = [](const Pattern& p) {
      return std::visit(kiv::overloaded{
                            [](const PcreEngine& e) -> const void* { return e.code.get(); },
                            [](const BuiltinEngine& e) -> const void* { return e.re.get(); },
                        },
                        p.engine());
    };
    EXPECT_NE(compiled(copy), compiled(original));
    for (const char* subject : {"/Docs/12", "/docs/", "/12", ""}) {
      SCOPED_TRACE(subject);
      EXPECT_EQ(copy.is_match(subject), original.is_match(subject));
      CaptureList a, b;
      EXPECT_EQ(copy.capture_ranges(subject, a), original.capture_ranges(subject, b));
      EXPECT_EQ(a, b);
    }

    Pattern assigned = must_compile("unrelated", false, Dialect::Pcre);
    assigned = original;
    EXPECT_EQ(assigned, original);
    EXPECT_TRUE(assigned.is_match("/DOCS/1"));
    Pattern moved = std::move(assigned);
    EXPECT_TRUE(moved.is_match("/docs/1"));
  }
}

// A literal expression is matched by comparing bytes; the same text inside a non-capturing
// group is not a literal and goes through PCRE2, so each pair must agree on every subject.
TEST(PatternLiteral, MatchesExactlyAsPcreDoes) {
  struct Case {
    const char* literal;
    const char* reference;  // the same meaning, left to PCRE2
    bool caseless;
    std::vector<std::string> subjects;
  };
  const std::vector<Case> cases = {
      // Suffix: `$` also holds before one final newline, and not before an earlier one.
      {"\\.php$",
       "(?:\\.php)$",
       false,
       {"/hello.php", "/hello.php\n", "/hello.php\n\n", "/a.php/b.php", "/a.php.php", "/x.phpx",
        ".php", ".php\n", ".ph", "php", "\n", ""}},
      // Prefix: only at offset 0.
      {"^/api/",
       "^(?:/api/)",
       false,
       {"/api/", "/api/users", "/apix", "x/api/", "\n/api/", "/api", "/api/\n", ""}},
      // Both anchors: the whole subject, or the whole subject but a final newline.
      {"^/exact$",
       "^(?:/exact)$",
       false,
       {"/exact", "/exact\n", "/exact\n\n", "\n/exact", "/exact/", "x/exact", "x/exact\n", "/exac",
        ""}},
      // Unanchored: the leftmost of several occurrences, overlapping ones too.
      {"ab", "(?:ab)", false, {"xxabyyab", "ab", "aab", "abab\n", "ba", "a", ""}},
      {"aa", "(?:aa)", false, {"aaaa", "baab", "a", ""}},
      // A suffix that also occurs just before the final newline: the earlier end wins.
      {"aa$", "(?:aa)$", false, {"aaa\n", "aa\naa", "aa\n", "aa\n\n", "a\n", "aaaa"}},
      {"^a$", "^(?:a)$", false, {"a", "a\n", "\na", "a\n\n", "aa", "aa\n", "", "\n"}},
      // A literal longer than the subject.
      {"^/a-long-prefix/", "^(?:/a-long-prefix/)", false, {"/a", "/a-long-prefix", ""}},
      {"longer$", "(?:longer)$", false, {"ger", "ger\n", "longer"}},
      // Ending in an escaped byte: `\$` is a dollar sign, `\\$` a backslash at the end.
      {"a\\$", "(?:a\\$)", false, {"a$", "xa$y", "a$\n", "a", "a\n", ""}},
      {"x\\\\$", "(?:x\\\\)$", false, {"x\\", "x\\\n", "x\\y", "x", "\\"}},
      {"^\\/v1\\.\\-", "^(?:\\/v1\\.\\-)", false, {"/v1.-x", "/v1x-", "/v1.", ""}},
      // A newline inside the text itself.
      {"a\n$", "(?:a\n)$", false, {"a\n", "a\n\n", "a\n\n\n", "xa\n\n", "a"}},
      // Caseless: ASCII letters in any case, in the text as in the subject.
      {"\\.PHP$",
       "(?:\\.PHP)$",
       true,
       {"/a.php", "/a.PhP", "/A.pHp\n", "/a.PHP\n\n", "/a.phq", "/a.p", ""}},
      {"^/Api/", "^(?:/Api/)", true, {"/API/x", "/api/", "/aPI/", "/ap/", "x/api/"}},
      {"Ba", "(?:Ba)", true, {"xbAyBA", "xxBA", "b\xC1", "b\xE1", "b`", "@a", "ab", ""}},
      // Letters outside ASCII: compared as bytes, folded by no one.
      {"\xE9t\xE9$", "(?:\xE9t\xE9)$", false, {"\xE9t\xE9", "\xC9T\xC9", "x\xE9t\xE9\n"}},
      {"^/caf\xC3\xA9$",
       "^(?:/caf\xC3\xA9)$",
       true,
       {"/caf\xC3\xA9", "/CAF\xC3\xA9", "/caf\xC3\x89", "/Caf\xC3\xA9\n"}},
  };
  for (const auto& c : cases) {
    const Pattern literal = must_compile(c.literal, c.caseless, Dialect::Pcre);
    const Pattern reference = must_compile(c.reference, c.caseless, Dialect::Pcre);
    ASSERT_FALSE(reference.literal().has_value()) << c.reference;
    for (const std::string& subject : c.subjects) {
      SCOPED_TRACE(fmt::format("`{}` caseless={} on {:?}", c.literal, c.caseless, subject));
      EXPECT_EQ(literal.is_match(subject), reference.is_match(subject));
      CaptureList got{range(7, 9), NONE};  // stale entries from an earlier use are dropped
      CaptureList want;
      EXPECT_EQ(literal.capture_ranges(subject, got), reference.capture_ranges(subject, want));
      EXPECT_EQ(got, want);
    }
  }
  // An empty view without storage is the empty subject.
  const Pattern suffix = must_compile("\\.php$", false, Dialect::Pcre);
  EXPECT_FALSE(suffix.is_match(std::string_view{}));
  CaptureList out{range(0, 1)};
  EXPECT_FALSE(suffix.capture_ranges(std::string_view{}, out));
  EXPECT_TRUE(out.empty());
}

// Every byte that stands for itself, as the text or after a backslash, against every subject
// byte, with and without case: the byte comparison and its folding agree with PCRE2's tables.
TEST(PatternLiteral, EveryByteAgreesWithPcre) {
  const std::string_view meta = "\\^$.[]|()?*+{}";
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    std::vector<std::string> sources;
    if (meta.find(byte) == std::string_view::npos) sources.push_back(std::string(1, byte));
    const bool punctuation = b > 0x20 && b < 0x7f && !std::isalnum(b);
    if (punctuation) sources.push_back(std::string{'\\', byte});
    for (const std::string& text : sources) {
      for (const bool caseless : {false, true}) {
        const Pattern literal = must_compile("x" + text + "$", caseless, Dialect::Pcre);
        const Pattern reference = must_compile("(?:x" + text + ")$", caseless, Dialect::Pcre);
        SCOPED_TRACE(fmt::format("{:?} caseless={}", literal.source(), caseless));
        // A caseless text with a byte outside ASCII is left to PCRE2.
        EXPECT_EQ(literal.literal().has_value(), !caseless || b < 0x80);
        for (int s = 0; s < 256; ++s) {
          for (const char* lead : {"x", "X"}) {
            const std::string subject = lead + std::string(1, static_cast<char>(s));
            if (literal.is_match(subject) != reference.is_match(subject)) {
              ADD_FAILURE() << fmt::format("differs on {:?}", subject);
            }
          }
        }
      }
    }
  }
}

TEST(PatternLiteral, OnlyPlainTextIsALiteral) {
  struct Case {
    const char* source;
    bool caseless;
    std::optional<Literal> literal;
  };
  const Case cases[] = {
      {"\\.php$", false, Literal{".php", false, true}},
      {"^/api/", false, Literal{"/api/", true, false}},
      {"^/x$", false, Literal{"/x", true, true}},
      {"\\.PHP$", true, Literal{".php", false, true}},
      {"\\.PHP$", false, Literal{".PHP", false, true}},
      {"a\\$", false, Literal{"a$", false, false}},
      {"\\\\$", false, Literal{"\\", false, true}},
      {"\\/\\-\\_\\~\\#", false, Literal{"/-_~#", false, false}},
      {"a b#", false, Literal{"a b#", false, false}},
      {"caf\xC3\xA9", false, Literal{"caf\xC3\xA9", false, false}},
      // A caseless text with a byte outside ASCII.
      {"caf\xC3\xA9", true, std::nullopt},
      // Nothing to compare, or an anchor that is not at its end.
      {"", false, std::nullopt},
      {"^", false, std::nullopt},
      {"$", false, std::nullopt},
      {"^$", false, std::nullopt},
      {"a^b", false, std::nullopt},
      {"a$b", false, std::nullopt},
      {"$a", false, std::nullopt},
      {"^^a", false, std::nullopt},
      {"a$$", false, std::nullopt},
      // Escapes that stand for a class, a control byte, a number or a mode.
      {"\\d", false, std::nullopt},
      {"\\n", false, std::nullopt},
      {"\\Qa\\E", false, std::nullopt},
      {"\\x41", false, std::nullopt},
      {"\\0", false, std::nullopt},
      {"\\A", false, std::nullopt},
      // Any other operator.
      {"a.b", false, std::nullopt},
      {"[a]", false, std::nullopt},
      {"a?", false, std::nullopt},
      {"a+", false, std::nullopt},
      {"a*", false, std::nullopt},
      {"a{2}", false, std::nullopt},
      {"a{", false, std::nullopt},
      {"a}", false, std::nullopt},
      {"(x)", false, std::nullopt},
      {"a|b", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:?} caseless={}", c.source, c.caseless));
    const Pattern pattern = must_compile(c.source, c.caseless, Dialect::Pcre);
    EXPECT_EQ(pattern.literal(), c.literal);
    // Copies compile again and derive the same form; a move carries it over.
    const Pattern copy = pattern;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.literal(), c.literal);
    Pattern assigned = must_compile("unrelated", false, Dialect::Pcre);
    assigned = pattern;
    EXPECT_EQ(assigned.literal(), c.literal);
    const Pattern moved = std::move(assigned);
    EXPECT_EQ(moved.literal(), c.literal);
  }
  // The linear-time engine always matches with its own engine.
  EXPECT_FALSE(must_compile("^/api/", false, Dialect::Builtin).literal().has_value());
  // A literal still compiles with PCRE2: no groups, an engine of its own.
  const Pattern literal = must_compile("^/api/", false, Dialect::Pcre);
  EXPECT_EQ(literal.capture_count(), 0u);
  EXPECT_TRUE(literal.names().empty());
  EXPECT_NE(std::get<PcreEngine>(literal.engine()).code, nullptr);
}

TEST(PatternLiteral, OperatorsStillMatchWithPcre) {
  struct Case {
    const char* source;
    const char* subject;
    CaptureList expected;  // empty: no match
  };
  const Case cases[] = {
      {"a*$", "baa", {range(1, 3)}},
      {"a*$", "b", {range(1, 1)}},
      {"\\d$", "a1", {range(1, 2)}},
      {"\\d$", "1a", {}},
      {"\\d$", "d", {}},
      {"a{2}", "baab", {range(1, 3)}},
      {"a{2}", "a{2}", {}},
      {"(x)", "yx", {range(1, 2), range(1, 2)}},
      {"(x)", "(x)", {range(1, 2), range(1, 2)}},
      {"a|b", "b", {range(0, 1)}},
      {"a|b", "a|b", {range(0, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("`{}` on `{}`", c.source, c.subject));
    const Pattern pattern = must_compile(c.source, false, Dialect::Pcre);
    EXPECT_FALSE(pattern.literal().has_value());
    EXPECT_EQ(pattern.is_match(c.subject), !c.expected.empty());
    CaptureList out;
    EXPECT_EQ(pattern.capture_ranges(c.subject, out), !c.expected.empty());
    EXPECT_EQ(out, c.expected);
  }
}

// Every thread matches the same patterns at once, each against its own subjects, and checks
// every result. Scratch space shared between threads (match data, group slots, search copies)
// shows up here as wrong ranges or sanitizer reports. A second wave of threads starts after the
// first has ended and takes over whatever per-thread state the first one left behind.
TEST(Pattern, ConcurrentMatchingFromManyThreads) {
  for (const Dialect dialect : BOTH) {
    SCOPED_TRACE(dialect_name(dialect));
    // Different capture counts, so that a thread's scratch also grows while others match.
    const Pattern small = must_compile("/(\\d+)$", false, dialect);
    const Pattern large = must_compile(
        "^/(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)(q)(r)(s)(t)/(\\d+)$", false, dialect);
    const Pattern caseless = must_compile("\\.(php|jpg|png)$", true, dialect);

    constexpr int THREADS = 8;
    constexpr int ROUNDS = 1000;
    std::atomic<int> failures{0};
    for (int wave = 0; wave < 2; ++wave) {
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
          CaptureList out;
          // Each thread's numbers have a different length, so their ranges differ.
          const std::string digits(static_cast<std::size_t>(t) + 1, static_cast<char>('1' + t));
          const std::string short_subject = "/x/" + digits;
          const std::string long_subject = "/abcdefghijklmnopqrst/" + digits;
          for (int round = 0; round < ROUNDS; ++round) {
            bool ok = small.capture_ranges(short_subject, out) && out.size() == 2 &&
                      out[1] == CaptureRange{3, short_subject.size()};
            ok = ok && large.capture_ranges(long_subject, out) && out.size() == 22 &&
                 out[20] == CaptureRange{20, 21} &&
                 out[21] == CaptureRange{22, long_subject.size()};
            ok = ok && caseless.is_match(t % 2 ? "/A.PNG" : "/a.php") &&
                 !caseless.is_match(short_subject) && !small.capture_ranges("/x/", out) &&
                 out.empty();
            if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
          }
        });
      }
      for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
  }
}

// More threads at once than there are per-thread slots: the threads without a slot search
// with the shared compiled form, and still get right answers.
TEST(Pattern, MoreThreadsThanPerThreadSlots) {
  const Pattern pattern = must_compile("^/(\\w+)\\.PNG$", true, Dialect::Builtin);
  constexpr int THREADS = 300;
  std::latch all_started(THREADS);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      // Every thread matches once before any ends, so all of them hold their slot (or find
      // none left) at the same time.
      CaptureList out;
      bool ok = pattern.capture_ranges("/cat.png", out) && out.size() == 2 &&
                out[1] == CaptureRange{1, 4};
      all_started.arrive_and_wait();
      ok = ok && pattern.is_match("/Dog.PNG") && !pattern.is_match("/dog.gif");
      if (!ok) failures.fetch_add(1, std::memory_order_relaxed);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(Pattern, MatcherErrorsCountAsNoMatch) {
  // Catastrophic backtracking: Pcre gives up at its match limit before it would reach the
  // second alternative, and that error reads as no match; the linear-time engine finds the
  // match.
  const std::string subject = std::string(40, 'a') + "!";
  const char* source = "^(?:(a+)+$|a*!)";
  const Pattern pcre = must_compile(source, false, Dialect::Pcre);
  const Pattern builtin = must_compile(source, false, Dialect::Builtin);
  EXPECT_FALSE(pcre.is_match(subject));
  CaptureList out{range(0, 1)};
  EXPECT_FALSE(pcre.capture_ranges(subject, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(builtin.is_match(subject));
  ASSERT_TRUE(builtin.capture_ranges(subject, out));
  EXPECT_EQ(out, (CaptureList{range(0, subject.size()), NONE}));
}

// What the limit report received, from any thread.
struct Reported {
  const Pattern* pattern;
  MatchLimit limit;
  std::thread::id thread;
  friend bool operator==(const Reported&, const Reported&) = default;
};
std::mutex reported_mutex;
std::vector<Reported> reported;

void record_limit(const Pattern& pattern, MatchLimit limit) noexcept {
  const std::lock_guard lock(reported_mutex);
  reported.push_back(Reported{&pattern, limit, std::this_thread::get_id()});
}

class PatternLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    reported.clear();
    set_limit_report(record_limit);
  }
  void TearDown() override { set_limit_report(nullptr); }
};

TEST_F(PatternLimits, AMatchThatWouldTakeLongCountsAsNoMatch) {
  // The expression tries every way to split the run of "a" before it moves on to the "aa" at
  // the end: the library's own default limits allow that (tens of milliseconds), far more
  // than one request may cost.
  const std::string subject = std::string(24, 'a') + "!aa";
  const Pattern slow = must_compile("(a|aa)+$", false, Dialect::Pcre);
  EXPECT_FALSE(slow.is_match(subject));
  EXPECT_FALSE(slow.is_match(subject));
  CaptureList out{range(0, 1)};
  EXPECT_FALSE(slow.capture_ranges(subject, out));
  EXPECT_TRUE(out.empty());
  // The same expression on a short subject is unaffected, and reports nothing.
  const Pattern quick = must_compile("(a|aa)+$", false, Dialect::Pcre);
  EXPECT_TRUE(quick.is_match("a!aa"));
  EXPECT_TRUE(quick.capture_ranges("a!aa", out));

  // Reported once on this thread however often it gives up.
  const auto here = std::this_thread::get_id();
  EXPECT_EQ(reported, (std::vector<Reported>{{&slow, MatchLimit::Steps, here}}));

  // Again once on another thread, and once for another pattern.
  std::thread other([&] {
    EXPECT_FALSE(slow.is_match(subject));
    EXPECT_FALSE(slow.is_match(subject));
  });
  const auto other_id = other.get_id();
  other.join();
  EXPECT_FALSE(quick.is_match(subject));
  EXPECT_EQ(reported, (std::vector<Reported>{{&slow, MatchLimit::Steps, here},
                                             {&slow, MatchLimit::Steps, other_id},
                                             {&quick, MatchLimit::Steps, here}}));
}

TEST_F(PatternLimits, DeepBacktrackingStopsAtTheDepthLimit) {
  // Every repetition of a group leaves a backtracking point behind: a long subject would need
  // one frame of memory per character.
  const Pattern deep = must_compile("^(.)*$", false, Dialect::Pcre);
  EXPECT_TRUE(deep.is_match(std::string(1000, 'a')));
  EXPECT_FALSE(deep.is_match(std::string(PCRE_DEPTH_LIMIT * 2, 'a')));
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].limit, MatchLimit::Depth);
  // The linear-time engine has no such limit.
  EXPECT_TRUE(must_compile("^(.)*$", false, Dialect::Builtin)
                  .is_match(std::string(PCRE_DEPTH_LIMIT * 2, 'a')));
  EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace kiv::ir::pattern
