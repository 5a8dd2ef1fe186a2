#include "kiv/ir/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kiv/common/overloaded.hpp"

namespace kiv::ir::pattern {

namespace {

// The subject handed to the libraries is never a null pointer: an empty view may carry one,
// and a group that matched empty text at offset 0 must stay distinguishable from a group that
// took no part in the match.
constexpr char EMPTY_SUBJECT[] = "";

std::string_view non_null(std::string_view subject) noexcept {
  return subject.data() == nullptr ? std::string_view(EMPTY_SUBJECT, 0) : subject;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// One PCRE2 match-data block per thread, shared by every pattern that thread matches. It grows
// to the largest capture count seen and is then reused, together with the backtracking frames
// PCRE2 keeps in it, so a thread's steady-state matches allocate nothing. Nothing that runs
// while the block is in use can match again on the same thread (no callouts), so one block
// suffices.
class PcreScratch {
 public:
  // A block with room for at least `pairs` offset pairs, or null when memory ran out.
  pcre2_match_data* get(std::uint32_t pairs) noexcept {
    // PCRE2 caps a block at this many pairs; a pattern with more groups still matches into it
    // (reporting the groups that fit) instead of asking for a new block on every match.
    pairs = std::min(pairs, MAX_PAIRS);
    if (pairs > pairs_ || !block_) {
      const std::uint32_t want = std::max(pairs, MIN_PAIRS);
      pcre2_match_data* fresh = pcre2_match_data_create(want, nullptr);
      if (fresh == nullptr) return nullptr;
      block_.reset(fresh);
      pairs_ = pcre2_get_ovector_count(fresh);
    }
    return block_.get();
  }

 private:
  // Enough for the expressions configurations usually hold ($1..$9 and a few more).
  static constexpr std::uint32_t MIN_PAIRS = 16;
  static constexpr std::uint32_t MAX_PAIRS = 65535;

  std::unique_ptr<pcre2_match_data, MatchDataFree> block_;
  std::uint32_t pairs_ = 0;
};

thread_local PcreScratch PCRE_SCRATCH;

// One match context for every pattern: it carries only the limits, and PCRE2 reads it without
// writing to it, so every thread shares it. Made on the first match and kept for the process.
pcre2_match_context* limits_context() noexcept {
  static pcre2_match_context* const context = [] {
    pcre2_match_context* made = pcre2_match_context_create(nullptr);
    if (made == nullptr) {
      // Matching without limits would let one request run for seconds.
      std::fputs("out of memory for the regular-expression match limits\n", stderr);
      std::abort();
    }
    pcre2_set_match_limit(made, PCRE_MATCH_LIMIT_STEPS);
    pcre2_set_depth_limit(made, PCRE_DEPTH_LIMIT);
    pcre2_set_heap_limit(made, PCRE_HEAP_LIMIT_KIB);
    return made;
  }();
  return context;
}

std::atomic<LimitReport> LIMIT_REPORT{nullptr};
std::atomic<std::uint64_t> NEXT_SERIAL{1};

// The serials of the patterns this thread has reported, sorted. It grows only when a pattern
// reaches a limit for the first time here.
thread_local std::vector<std::uint64_t> REPORTED_LIMITS;

// The limit a PCRE2 result reports, if it reports one.
std::optional<MatchLimit> reached_limit(int result) noexcept {
  switch (result) {
    case PCRE2_ERROR_MATCHLIMIT:
      return MatchLimit::Steps;
    case PCRE2_ERROR_DEPTHLIMIT:
      return MatchLimit::Depth;
    case PCRE2_ERROR_HEAPLIMIT:
      return MatchLimit::Heap;
    default:
      return std::nullopt;
  }
}

// The linear-time engine reports groups as views into the subject; this per-thread buffer
// receives them so that capture searches do not allocate once it has grown.
thread_local std::vector<re2::StringPiece> BUILTIN_GROUPS;

// Threads that match Builtin patterns get a small index of their own, so that each pattern
// can keep one copy of its compiled expression per thread in a fixed table. Indexes are taken
// from a bitmap on a thread's first use and given back when the thread ends, so the serving
// threads of later configurations reuse them.
constexpr std::size_t THREAD_SLOTS = 256;
constexpr std::size_t NO_SLOT = THREAD_SLOTS;

std::array<std::atomic<std::uint64_t>, THREAD_SLOTS / 64> SLOTS_IN_USE{};

std::size_t take_slot() noexcept {
  for (std::size_t word = 0; word < SLOTS_IN_USE.size(); ++word) {
    std::uint64_t used = SLOTS_IN_USE[word].load(std::memory_order_relaxed);
    while (used != ~std::uint64_t{0}) {
      const int bit = std::countr_one(used);
      const std::uint64_t mask = std::uint64_t{1} << bit;
      // Acquire: the copies that the slot's previous owner stored are visible to the new one.
      used = SLOTS_IN_USE[word].fetch_or(mask, std::memory_order_acq_rel);
      if ((used & mask) == 0) return word * 64 + static_cast<std::size_t>(bit);
    }
  }
  return NO_SLOT;
}

class ThreadSlot {
 public:
  ThreadSlot() noexcept : index_(take_slot()) {}
  ~ThreadSlot() {
    if (index_ == NO_SLOT) return;
    SLOTS_IN_USE[index_ / 64].fetch_and(~(std::uint64_t{1} << (index_ % 64)),
                                        std::memory_order_release);
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  std::size_t index() const noexcept { return index_; }

 private:
  std::size_t index_;
};

thread_local ThreadSlot THREAD_SLOT;

}  // namespace

// One cell per thread slot. Only the thread holding a slot writes its cell; the copies live
// until the pattern is destroyed, which happens only once no thread matches it any more.
struct BuiltinCopies {
  std::array<std::atomic<re2::RE2*>, THREAD_SLOTS> cells{};

  ~BuiltinCopies() {
    for (auto& cell : cells) delete cell.load(std::memory_order_acquire);
  }
};

void BuiltinCopiesDelete::operator()(BuiltinCopies* copies) const noexcept { delete copies; }

namespace {

// The expression a thread searches with: its own copy when it holds a slot (compiled on its
// first search), else the shared compiled form.
const re2::RE2& searcher(const BuiltinEngine& engine) noexcept {
  const std::size_t slot = THREAD_SLOT.index();
  if (slot == NO_SLOT) return *engine.re;
  std::atomic<re2::RE2*>& cell = engine.copies->cells[slot];
  if (re2::RE2* mine = cell.load(std::memory_order_acquire)) return *mine;
  auto* mine = new (std::nothrow) re2::RE2(engine.re->pattern(), engine.re->options());
  if (mine == nullptr || !mine->ok()) {
    delete mine;
    return *engine.re;
  }
  cell.store(mine, std::memory_order_release);
  return *mine;
}

struct Compiled {
  Engine engine;
  std::optional<Literal> literal;
  std::uint32_t capture_count = 0;
  std::vector<NamedGroup> names;
};

// Bytes with a meaning of their own in an expression; any of them unescaped makes the source
// more than a text.
constexpr std::string_view META_BYTES = "\\^$.[]|()?*+{}";

bool ascii_punctuation(unsigned char c) noexcept {
  const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c > 0x20 && c < 0x7f && !alnum;
}

// The byte PCRE2's default tables fold a letter to when matching without regard to case:
// only ASCII letters have another case there.
constexpr unsigned char fold(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

// The fixed text `source` stands for, when it is one: `^`? (byte | `\` punctuation)+ `$`?.
// Every other escape stands for a class, a control byte or a mode, and is left to PCRE2, as
// is a caseless text with bytes that PCRE2 might fold by rules other than ASCII's.
std::optional<Literal> literal_form(const pcre2_code* code, std::string_view source,
                                    bool caseless) {
  // `$` also matching before a final newline holds for the LF convention only; a library
  // built with another default keeps every match in PCRE2.
  std::uint32_t newline = 0;
  if (pcre2_pattern_info(code, PCRE2_INFO_NEWLINE, &newline) != 0 || newline != PCRE2_NEWLINE_LF) {
    return std::nullopt;
  }
  Literal literal;
  std::size_t i = 0;
  if (!source.empty() && source.front() == '^') {
    literal.at_start = true;
    i = 1;
  }
  literal.bytes.reserve(source.size() - i);
  while (i < source.size()) {
    const auto c = static_cast<unsigned char>(source[i]);
    if (c == '\\') {
      if (i + 1 == source.size()) return std::nullopt;
      const auto escaped = static_cast<unsigned char>(source[i + 1]);
      if (!ascii_punctuation(escaped)) return std::nullopt;
      literal.bytes.push_back(static_cast<char>(escaped));
      i += 2;
    } else if (c == '$' && i + 1 == source.size()) {
      literal.at_end = true;
      ++i;
    } else if (META_BYTES.find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    } else {
      literal.bytes.push_back(static_cast<char>(c));
      ++i;
    }
  }
  if (literal.bytes.empty()) return std::nullopt;
  if (caseless) {
    for (char& byte : literal.bytes) {
      const auto c = static_cast<unsigned char>(byte);
      if (c >= 0x80) return std::nullopt;
      byte = static_cast<char>(fold(c));
    }
  }
  return literal;
}

// Whether `literal.bytes` occurs in `subject` at `start` (which leaves room for all of it).
bool literal_at(const Literal& literal, bool caseless, std::string_view subject,
                std::size_t start) noexcept {
  const char* at = subject.data() + start;
  const std::size_t n = literal.bytes.size();
  if (!caseless) return std::memcmp(at, literal.bytes.data(), n) == 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (fold(static_cast<unsigned char>(at[i])) != static_cast<unsigned char>(literal.bytes[i])) {
      return false;
    }
  }
  return true;
}

// Where the leftmost match of `literal` in `subject` starts, as PCRE2 would find it, or npos.
std::size_t find_literal(const Literal& literal, bool caseless, std::string_view subject) noexcept {
  constexpr std::size_t NONE = std::string_view::npos;
  const std::size_t n = literal.bytes.size();
  if (n > subject.size()) return NONE;
  const std::size_t last = subject.size() - n;
  if (literal.at_end) {
    // `$` holds at the end and before a final newline; the start that ends before that
    // newline is the further left of the two.
    if (last > 0 && subject.back() == '\n' && (!literal.at_start || last == 1) &&
        literal_at(literal, caseless, subject, last - 1)) {
      return last - 1;
    }
    if ((!literal.at_start || last == 0) && literal_at(literal, caseless, subject, last)) {
      return last;
    }
    return NONE;
  }
  if (literal.at_start) return literal_at(literal, caseless, subject, 0) ? 0 : NONE;
  if (!caseless) return subject.find(literal.bytes);
  for (std::size_t start = 0; start <= last; ++start) {
    if (literal_at(literal, caseless, subject, start)) return start;
  }
  return NONE;
}

Expected<Compiled, std::string> compile_pcre(std::string_view source, bool caseless) {
  // No option beyond caseless: byte semantics (no UTF mode), unanchored, single-line, and no
  // JIT, so that matching behaves the same on every build of the library.
  const std::uint32_t options = caseless ? PCRE2_CASELESS : 0;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data() ? source.data() : EMPTY_SUBJECT),
                    source.size(), options, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> text{};
    const int len = pcre2_get_error_message(error_code, text.data(), text.size());
    const std::string_view description(reinterpret_cast<const char*>(text.data()),
                                       len > 0 ? static_cast<std::size_t>(len) : 0);
    return std::unexpected(
        fmt::format("PCRE2: error compiling pattern at offset {}: {}", error_offset, description));
  }
  Compiled compiled{PcreEngine{std::unique_ptr<pcre2_real_code_8, PcreCodeFree>(code)},
                    literal_form(code, source, caseless),
                    0,
                    {}};

  std::uint32_t capture_count = 0;
  std::uint32_t name_count = 0;
  std::uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  compiled.capture_count = capture_count;

  // Each entry: the group number in two bytes, most significant first, then the name and a
  // terminating zero, padded to the entry size. PCRE2 keeps the entries sorted by name.
  compiled.names.reserve(name_count);
  for (std::uint32_t i = 0; i < name_count && table != nullptr; ++i) {
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    const std::uint32_t group = (static_cast<std::uint32_t>(entry[0]) << 8) | entry[1];
    const char* name = reinterpret_cast<const char*>(entry + 2);
    const std::size_t max_len = entry_size > 2 ? entry_size - 2 : 0;
    compiled.names.push_back(NamedGroup{std::string(name, ::strnlen(name, max_len)), group});
  }
  return compiled;
}

Expected<Compiled, std::string> compile_builtin(std::string_view source, bool caseless) {
  RE2::Options options;
  options.set_case_sensitive(!caseless);
  // The fault is returned to the caller; the library must not also print it to stderr.
  options.set_log_errors(false);
  auto re = std::unique_ptr<re2::RE2, Re2Delete>(
      new re2::RE2(re2::StringPiece(non_null(source).data(), source.size()), options));
  if (!re->ok()) return std::unexpected(re->error());

  Compiled compiled;
  compiled.capture_count = static_cast<std::uint32_t>(std::max(re->NumberOfCapturingGroups(), 0));
  const auto& groups = re->NamedCapturingGroups();  // ordered by name
  compiled.names.reserve(groups.size());
  for (const auto& [name, group] : groups) {
    compiled.names.push_back(NamedGroup{name, static_cast<std::uint32_t>(group)});
  }
  compiled.engine = BuiltinEngine{
      std::move(re), std::unique_ptr<BuiltinCopies, BuiltinCopiesDelete>(new BuiltinCopies)};
  return compiled;
}

Expected<Compiled, std::string> compile_engine(std::string_view source, bool caseless,
                                               Dialect dialect) {
  switch (dialect) {
    case Dialect::Pcre:
      return compile_pcre(source, caseless);
    case Dialect::Builtin:
      return compile_builtin(source, caseless);
  }
  std::abort();  // unreachable: every dialect is handled above
}

// Runs one unanchored PCRE2 match into the thread's block. Returns the block on a match, null
// on no match and on every matcher error (such as a resource limit).
pcre2_match_data* pcre_search(const pcre2_code* code, std::uint32_t capture_count,
                              std::string_view subject, int& result) noexcept {
  pcre2_match_data* data = PCRE_SCRATCH.get(capture_count + 1);
  if (data == nullptr) return nullptr;
  subject = non_null(subject);
  result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                       data, limits_context());
  // A result of 0 means the match succeeded but the block had too few pairs; it cannot happen
  // with a block sized for the pattern, and is still a match.
  return result >= 0 ? data : nullptr;
}

// A range the caller may cut out of the subject. PCRE2 can report a start after the end when
// \K is used inside a lookaround; such a range is not usable and counts as no range.
std::optional<CaptureRange> checked_range(std::size_t start, std::size_t end,
                                          std::size_t subject_len) noexcept {
  if (start > end || end > subject_len) return std::nullopt;
  return CaptureRange{start, end};
}

}  // namespace

void PcreCodeFree::operator()(pcre2_real_code_8* code) const noexcept { pcre2_code_free(code); }

void set_limit_report(LimitReport report) noexcept {
  LIMIT_REPORT.store(report, std::memory_order_release);
}

void Re2Delete::operator()(re2::RE2* re) const noexcept { delete re; }

std::string_view dialect_name(Dialect dialect) noexcept {
  switch (dialect) {
    case Dialect::Builtin:
      return "Builtin";
    case Dialect::Pcre:
      return "Pcre";
  }
  return "Pcre";
}

std::string PatternError::message() const {
  return std::visit(
      [](const Compile& e) {
        return fmt::format("invalid {} regex `{}`: {}", e.dialect, e.pattern, e.message);
      },
      kind);
}

namespace {

// A quoted, escaped text for the debug form.
std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string PatternError::debug() const {
  return std::visit(
      [](const Compile& e) {
        return fmt::format("Compile {{ dialect: {}, pattern: {}, message: {} }}", e.dialect,
                           quoted(e.pattern), quoted(e.message));
      },
      kind);
}

Expected<Pattern, PatternError> Pattern::compile(std::string_view source, bool caseless,
                                                 Dialect dialect) {
  return build(std::make_shared<const std::string>(source), caseless, dialect);
}

Expected<Pattern, PatternError> Pattern::config(std::string_view source, bool caseless) {
  return compile(source, caseless, Dialect::Pcre);
}

Expected<Pattern, PatternError> Pattern::build(std::shared_ptr<const std::string> source,
                                               bool caseless, Dialect dialect) {
  auto compiled = compile_engine(*source, caseless, dialect);
  if (!compiled) {
    return std::unexpected(PatternError{
        PatternError::Compile{dialect, std::string(*source), std::move(compiled).error()}});
  }
  return Pattern(std::move(compiled->engine), std::move(compiled->literal), std::move(source),
                 caseless, dialect, compiled->capture_count, std::move(compiled->names));
}

Pattern::Pattern(Engine engine, std::optional<Literal> literal,
                 std::shared_ptr<const std::string> source, bool caseless, Dialect dialect,
                 std::uint32_t capture_count, std::vector<NamedGroup> names) noexcept
    : engine_(std::move(engine)),
      literal_(std::move(literal)),
      source_(std::move(source)),
      caseless_(caseless),
      dialect_(dialect),
      capture_count_(capture_count),
      names_(std::move(names)),
      serial_(NEXT_SERIAL.fetch_add(1, std::memory_order_relaxed)) {}

void Pattern::limit_reached(int pcre_error) const noexcept {
  const auto limit = reached_limit(pcre_error);
  if (!limit) return;
  const LimitReport report = LIMIT_REPORT.load(std::memory_order_acquire);
  if (report == nullptr) return;
  const auto at = std::lower_bound(REPORTED_LIMITS.begin(), REPORTED_LIMITS.end(), serial_);
  if (at != REPORTED_LIMITS.end() && *at == serial_) return;
  try {
    REPORTED_LIMITS.insert(at, serial_);
  } catch (const std::bad_alloc&) {
    // Reporting again later is better than not matching for want of a few bytes.
  }
  report(*this, *limit);
}

Pattern Pattern::rebuild(const Pattern& other) {
  // The source text is immutable and shared with the copy; only the compiled form is new.
  if (other.source_) {
    auto copy = build(other.source_, other.caseless_, other.dialect_);
    if (copy) return std::move(*copy);
  }
  std::fputs("a pattern that compiled once must recompile\n", stderr);
  std::abort();
}

Pattern::Pattern(const Pattern& other) : Pattern(rebuild(other)) {}

Pattern& Pattern::operator=(const Pattern& other) {
  if (this != &other) *this = rebuild(other);
  return *this;
}

bool Pattern::is_match(std::string_view subject) const noexcept {
  if (literal_) return find_literal(*literal_, caseless_, subject) != std::string_view::npos;
  return std::visit(kiv::overloaded{
                        [&](const PcreEngine& e) {
                          int result = 0;
                          if (pcre_search(e.code.get(), capture_count_, subject, result)) {
                            return true;
                          }
                          limit_reached(result);
                          return false;
                        },
                        [&](const BuiltinEngine& e) {
                          const std::string_view text = non_null(subject);
                          return searcher(e).Match(re2::StringPiece(text.data(), text.size()), 0,
                                                   text.size(), RE2::UNANCHORED, nullptr, 0);
                        },
                    },
                    engine_);
}

bool Pattern::capture_ranges(std::string_view subject, CaptureList& out) const {
  out.clear();
  if (literal_) {
    const std::size_t start = find_literal(*literal_, caseless_, subject);
    if (start == std::string_view::npos) return false;
    // A literal has no groups: group 0 is the whole match.
    out.push_back(CaptureRange{start, start + literal_->bytes.size()});
    return true;
  }
  const std::size_t groups = static_cast<std::size_t>(capture_count_) + 1;
  return std::visit(
      kiv::overloaded{
          [&](const PcreEngine& e) {
            int result = 0;
            pcre2_match_data* data = pcre_search(e.code.get(), capture_count_, subject, result);
            if (data == nullptr) {
              limit_reached(result);
              return false;
            }
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
            // Pairs past the result count belong to groups that did not take part.
            const std::size_t reported =
                result == 0 ? pcre2_get_ovector_count(data) : static_cast<std::size_t>(result);
            out.reserve(groups);
            for (std::size_t i = 0; i < groups; ++i) {
              if (i >= reported || ovector[2 * i] == PCRE2_UNSET) {
                out.emplace_back(std::nullopt);
              } else {
                out.push_back(checked_range(ovector[2 * i], ovector[2 * i + 1], subject.size()));
              }
            }
            return true;
          },
          [&](const BuiltinEngine& e) {
            const std::string_view text = non_null(subject);
            if (BUILTIN_GROUPS.size() < groups) BUILTIN_GROUPS.resize(groups);
            if (!searcher(e).Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                                   RE2::UNANCHORED, BUILTIN_GROUPS.data(),
                                   static_cast<int>(groups))) {
              return false;
            }
            out.reserve(groups);
            for (std::size_t i = 0; i < groups; ++i) {
              const re2::StringPiece& group = BUILTIN_GROUPS[i];
              if (group.data() == nullptr) {
                out.emplace_back(std::nullopt);
              } else {
                const auto start = static_cast<std::size_t>(group.data() - text.data());
                out.push_back(checked_range(start, start + group.size(), text.size()));
              }
            }
            return true;
          },
      },
      engine_);
}

}  // namespace kiv::ir::pattern
