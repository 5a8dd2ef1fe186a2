#pragma once

// Diagnostic events: what every kivd process reports about itself, as structured records
// with a level, a target (the emitting module's path, such as "kivd" or "kiv_proxy::server"),
// a message and named fields. One process-wide subscriber filters them, renders each as one
// text line and hands the line to its writer (standard output, a file, or nothing).
//
// Lifecycle: until start-up installs the subscriber (once the configuration says where events
// go), events are dropped. The subscriber then stays for the life of the process; a reload
// does not change it. Events are emitted from any thread.
//
// Emit through the macros, which test the filter before any argument is evaluated, so an
// event that is not admitted costs nothing:
//
//   KIV_INFO("kivd", "kiv starting", {"listeners", n}, {"path", log::display(path)});
//
// An event that a client alone can cause (a malformed request, a handshake that fails, a
// connection over the limit) goes through the `_LIMITED` macros instead, which let at most one
// event per second through from each call site, so that a client cannot make the process write
// an event per request:
//
//   KIV_ERROR_LIMITED("kiv_proxy::server", "cannot open file", {"path", path});
//
// Nothing is dropped unseen: a site counts the events it held back, and the next one it lets
// through says how many ("cannot open file (12 similar events suppressed) path=..."). A site
// that emits messages of several kinds already formatted (`KIV_ERROR_LIMITED_PER_KIND`) has one
// budget per kind of message. What an operator must see each time (a failed upstream) is not
// emitted through these.
//
// A field's value is a number (written in decimal), a bool, a text given for display (written
// as it is), or a bare string (written in quoted form). Field values are borrowed: they must
// live until the event has been emitted, which the macros guarantee for temporaries.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::log {

// Event levels, from most to least severe. `Off` is a filter setting only: no event has it.
enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", " WARN", " INFO", "DEBUG", "TRACE": the level as event lines show it.
std::string_view padded_name(Level level) noexcept;

// A field value written as its plain text.
struct Display {
  std::string_view text;
};
constexpr Display display(std::string_view text) noexcept { return Display{text}; }

class Field {
 public:
  using Value = std::variant<std::uint64_t, std::int64_t, bool, Display, std::string_view>;

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Field(std::string_view name, T value)
  noexcept : name_(name) {
    if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<std::int64_t>(value);
    } else {
      value_ = static_cast<std::uint64_t>(value);
    }
  }
  Field(std::string_view name, bool value) noexcept : name_(name), value_(value) {}
  Field(std::string_view name, Display value) noexcept : name_(name), value_(value) {}
  // Bare strings: written in quoted form.
  Field(std::string_view name, std::string_view value) noexcept : name_(name), value_(value) {}
  Field(std::string_view name, const char* value) noexcept
      : name_(name), value_(std::string_view(value)) {}
  Field(std::string_view name, const std::string& value) noexcept
      : name_(name), value_(std::string_view(value)) {}

  std::string_view name() const noexcept { return name_; }
  const Value& value() const noexcept { return value_; }

 private:
  std::string_view name_;
  Value value_;
};

// Which events pass: a most verbose level for every target, optionally refined for targets
// under given module-path prefixes.
class Filter {
 public:
  // Every target at `max` (Off admits nothing).
  static Filter at(Level max) noexcept;

  // Reads a filter expression: comma-separated items, each a level ("off", "error", "warn",
  // "info", "debug", "trace", in any case) or "{target prefix}={level}". A prefix applies to
  // the target itself and to the targets below it ("kiv_proxy" covers "kiv_proxy::server");
  // the longest applicable prefix decides. Targets that no prefix covers stay at the last
  // bare level given, or at `fallback` when the expression gives none. Nothing when the
  // expression is invalid or holds no item.
  static std::optional<Filter> parse(std::string_view expression, Level fallback);

  bool admits(Level level, std::string_view target) const noexcept;

  // The most verbose level any target may reach: a first test that needs no target.
  Level ceiling() const noexcept { return ceiling_; }
  bool has_prefixes() const noexcept { return !prefixes_.empty(); }

 private:
  struct Prefix {
    std::string target;
    Level max;
  };
  Level default_ = Level::Off;
  Level ceiling_ = Level::Off;
  std::vector<Prefix> prefixes_;  // longest first
};

// Where rendered lines go. Called from any thread, one complete line (with its line feed)
// per call; the implementation serialises its own writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual kiv::Expected<void, IoError> write_line(std::string_view line) = 0;
};

// The process's standard output, written with write(2) under one lock.
std::shared_ptr<Writer> stdout_writer();
// Takes every line and writes nothing.
std::shared_ptr<Writer> discard_writer();

using TimePoint = std::chrono::system_clock::time_point;
using Clock = TimePoint (*)();

struct Subscriber {
  Filter filter = Filter::at(Level::Off);
  std::shared_ptr<Writer> writer = discard_writer();
  bool colour = false;
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Makes `subscriber` the process's subscriber, and routes the log records of libraries that
// log through spdlog into the same stream, under the same filter. Start-up calls it once;
// tests may call it again.
void install(Subscriber subscriber);

// Renders one event line: the UTC time with microseconds, the level, the target, the message
// and the fields, with terminal colours when `colour` is set. Appends to `out`.
void render_line(fmt::memory_buffer& out, TimePoint at, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields, bool colour);

namespace detail {
// The installed filter's ceiling, for the cheap test inline.
extern std::atomic<std::uint8_t> CEILING;
bool admits(Level level, std::string_view target) noexcept;
}  // namespace detail

// Whether the installed subscriber takes an event of `level` from `target`.
inline bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > detail::CEILING.load(std::memory_order_relaxed)) {
    return false;
  }
  return detail::admits(level, target);
}

namespace detail {
// Counts the subscribers installed: a new one starts every call site's budget afresh.
extern std::atomic<std::uint16_t> SUBSCRIBER_SERIAL;
}  // namespace detail

// What a budget says about one event: whether it passes, and, when it does, how many events it
// held back since the one it let through before.
struct Admission {
  bool admitted = false;
  std::uint64_t suppressed = 0;
  explicit operator bool() const noexcept { return admitted; }
};

// The budget of one call site of the `_LIMITED` macros: one event per period, whichever thread
// emits it. The macros keep one in a static variable of the call site, for the life of the
// process; a test may make its own and give it the times.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds PERIOD{1000};

  constexpr RateLimit() noexcept = default;

  // Admits the event when no event was admitted in the period before `now` for the subscriber
  // numbered `serial`; the event admitted then starts the next period. Of threads that ask at
  // once, one gets it. A time before the last admitted one is refused (the steady clock never
  // gives one). Each refused event is counted, and the next admitted one takes the count (only
  // for the same subscriber: a new one starts afresh).
  Admission admit(Clock::time_point now, std::uint16_t serial = 0) noexcept {
    const auto at_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    std::uint64_t state = state_.load(std::memory_order_relaxed);
    const bool same_subscriber = (state >> MS_BITS) == serial;
    if (same_subscriber && (at_ms & MS_MASK) < (state & MS_MASK)) {
      // A burst of refused events shares this one counter; it is written only on this path.
      refused_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    const std::uint64_t next =
        (std::uint64_t{serial} << MS_BITS) | ((at_ms + PERIOD.count()) & MS_MASK);
    if (!state_.compare_exchange_strong(state, next, std::memory_order_relaxed)) {
      // Another thread took this period: this event counts as held back.
      refused_.fetch_add(1, std::memory_order_relaxed);
      return {};
    }
    // A refusal racing with this exchange is counted with the next admitted event.
    const std::uint64_t refused = refused_.exchange(0, std::memory_order_relaxed);
    return {true, same_subscriber ? refused : 0};
  }

 private:
  // The steady clock's milliseconds, which count from boot, fit in 48 bits for millennia.
  static constexpr int MS_BITS = 48;
  static constexpr std::uint64_t MS_MASK = (std::uint64_t{1} << MS_BITS) - 1;
  // The subscriber's serial above, and below when the next event may pass, in milliseconds;
  // the first one passes at any time.
  std::atomic<std::uint64_t> state_{0};
  // Events refused since the last one admitted.
  std::atomic<std::uint64_t> refused_{0};
};

// The budgets of one call site whose message carries its own fields ("text key=value ..."),
// one per kind of message: its text before the first field. Kinds are spread over a fixed
// number of budgets, so whatever texts a client causes, the site emits at most that many events
// per period; two kinds that share a budget share its one event (and its count of those held
// back).
class KindRateLimits {
 public:
  static constexpr std::size_t BUDGETS = 32;

  constexpr KindRateLimits() noexcept = default;

  Admission admit(std::string_view message, RateLimit::Clock::time_point now,
                  std::uint16_t serial = 0) noexcept {
    return budgets_[std::hash<std::string_view>{}(kind_of(message)) % BUDGETS].admit(now, serial);
  }

  // "cannot open file path=/a err=b" is of the kind "cannot open file".
  static std::string_view kind_of(std::string_view message) noexcept;

 private:
  RateLimit budgets_[BUDGETS];
};

// Emits one event, when the installed subscriber admits it. A line that cannot be written is
// lost, with a short notice on standard error.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

// Emits an event that a budget let through after holding back `suppressed` like it: the
// message then ends in " ({suppressed} similar events suppressed)".
void emit_admitted(Level level, std::string_view target, std::string_view message,
                   std::uint64_t suppressed, std::initializer_list<Field> fields = {}) noexcept;

}  // namespace kiv::core::log

#define KIV_EVENT(level, target, message, ...)                             \
  do {                                                                     \
    if (::kiv::core::log::enabled((level), (target))) {                    \
      ::kiv::core::log::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                                      \
  } while (false)

// The event passes when the filter admits it and its call site's budget has one left: an event
// the filter drops spends nothing.
#define KIV_EVENT_LIMITED(level, target, message, ...)                                          \
  do {                                                                                          \
    if (::kiv::core::log::enabled((level), (target))) {                                         \
      static constinit ::kiv::core::log::RateLimit kiv_call_site_limit;                         \
      if (const ::kiv::core::log::Admission kiv_admission = kiv_call_site_limit.admit(          \
              ::kiv::core::log::RateLimit::Clock::now(),                                        \
              ::kiv::core::log::detail::SUBSCRIBER_SERIAL.load(std::memory_order_relaxed))) {   \
        ::kiv::core::log::emit_admitted((level), (target), (message), kiv_admission.suppressed, \
                                        {__VA_ARGS__});                                         \
      }                                                                                         \
    }                                                                                           \
  } while (false)

// For a call site that emits messages of several kinds, formatted with their fields: one
// budget per kind (see KindRateLimits).
#define KIV_EVENT_LIMITED_PER_KIND(level, target, message)                                         \
  do {                                                                                             \
    if (::kiv::core::log::enabled((level), (target))) {                                            \
      static constinit ::kiv::core::log::KindRateLimits kiv_call_site_limits;                      \
      /* A message made in place (a formatted string) lives as long as this reference. */          \
      const auto& kiv_message_source = (message);                                                  \
      const ::std::string_view kiv_message = kiv_message_source;                                   \
      if (const ::kiv::core::log::Admission kiv_admission = kiv_call_site_limits.admit(            \
              kiv_message, ::kiv::core::log::RateLimit::Clock::now(),                              \
              ::kiv::core::log::detail::SUBSCRIBER_SERIAL.load(std::memory_order_relaxed))) {      \
        ::kiv::core::log::emit_admitted((level), (target), kiv_message, kiv_admission.suppressed); \
      }                                                                                            \
    }                                                                                              \
  } while (false)

#define KIV_ERROR(target, ...) KIV_EVENT(::kiv::core::log::Level::Error, target, __VA_ARGS__)
#define KIV_WARN(target, ...) KIV_EVENT(::kiv::core::log::Level::Warn, target, __VA_ARGS__)
#define KIV_INFO(target, ...) KIV_EVENT(::kiv::core::log::Level::Info, target, __VA_ARGS__)
#define KIV_DEBUG(target, ...) KIV_EVENT(::kiv::core::log::Level::Debug, target, __VA_ARGS__)
#define KIV_TRACE(target, ...) KIV_EVENT(::kiv::core::log::Level::Trace, target, __VA_ARGS__)

#define KIV_ERROR_LIMITED(target, ...) \
  KIV_EVENT_LIMITED(::kiv::core::log::Level::Error, target, __VA_ARGS__)
#define KIV_WARN_LIMITED(target, ...) \
  KIV_EVENT_LIMITED(::kiv::core::log::Level::Warn, target, __VA_ARGS__)
#define KIV_DEBUG_LIMITED(target, ...) \
  KIV_EVENT_LIMITED(::kiv::core::log::Level::Debug, target, __VA_ARGS__)
#define KIV_ERROR_LIMITED_PER_KIND(target, message) \
  KIV_EVENT_LIMITED_PER_KIND(::kiv::core::log::Level::Error, target, message)
