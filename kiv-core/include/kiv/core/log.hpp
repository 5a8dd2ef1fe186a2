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
// A field's value is a number (written in decimal), a bool, a text given for display (written
// as it is), or a bare string (written in quoted form). Field values are borrowed: they must
// live until the event has been emitted, which the macros guarantee for temporaries.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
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

// Emits one event, when the installed subscriber admits it. A line that cannot be written is
// lost, with a short notice on standard error.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

}  // namespace kiv::core::log

#define KIV_EVENT(level, target, message, ...)                             \
  do {                                                                     \
    if (::kiv::core::log::enabled((level), (target))) {                    \
      ::kiv::core::log::emit((level), (target), (message), {__VA_ARGS__}); \
    }                                                                      \
  } while (false)

#define KIV_ERROR(target, ...) KIV_EVENT(::kiv::core::log::Level::Error, target, __VA_ARGS__)
#define KIV_WARN(target, ...) KIV_EVENT(::kiv::core::log::Level::Warn, target, __VA_ARGS__)
#define KIV_INFO(target, ...) KIV_EVENT(::kiv::core::log::Level::Info, target, __VA_ARGS__)
#define KIV_DEBUG(target, ...) KIV_EVENT(::kiv::core::log::Level::Debug, target, __VA_ARGS__)
#define KIV_TRACE(target, ...) KIV_EVENT(::kiv::core::log::Level::Trace, target, __VA_ARGS__)
