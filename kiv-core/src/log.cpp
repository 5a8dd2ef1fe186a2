/*
 * Filters diagnostic events by level and target, renders each as one text line and hands it to a
 * writer. install() publishes a subscriber, which bundles filter, clock, colour choice and writer,
 * through an atomic pointer that emit() and detail::admits() load. It also routes spdlog's default
 * logger into the same path, so library records meet the same filter and format. Until the first
 * install() there is no subscriber and events are dropped.
 */
#include "kiv/core/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"

namespace kiv::core::log {

namespace detail {
// The installed filter's ceiling as a number, 0 until install() runs. Relaxed order is enough
// because no other data is reached through it; the subscriber itself is published through CURRENT.
std::atomic<std::uint8_t> CEILING{0};
// Goes up by one with each install() and wraps from 65535 to 0, so only a change of value means
// something, not its size.
std::atomic<std::uint16_t> SUBSCRIBER_SERIAL{0};
}  // namespace detail

namespace {

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view ITALIC = "\x1b[3m";
constexpr std::string_view RESET = "\x1b[0m";

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";  // red
    case Level::Warn:
      return "\x1b[33m";  // yellow
    case Level::Info:
      return "\x1b[32m";  // green
    case Level::Debug:
      return "\x1b[34m";  // blue
    case Level::Trace:
      return "\x1b[35m";  // purple
    case Level::Off:
      break;
  }
  return "";
}

// Ignores case but not surrounding spaces, which Filter::parse() trims beforehand. An unknown or
// empty word gives nullopt, which is distinct from a valid "off".
std::optional<Level> parse_level(std::string_view word) noexcept {
  static constexpr std::pair<std::string_view, Level> NAMES[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : NAMES) {
    if (common::iequals(word, name)) return level;
  }
  return std::nullopt;
}

// True when `target` is `prefix` or a module below it.
bool covers(std::string_view prefix, std::string_view target) noexcept {
  // The separator check keeps the match on module borders: "kiv::net" covers "kiv::net" and
  // "kiv::net::tcp", but not "kiv::network".
  return target.starts_with(prefix) &&
         (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::"));
}

class StdoutWriter final : public Writer {
 public:
  kiv::Expected<void, IoError> write_line(std::string_view line) override {
    // Held across the whole of write_all(), which may need several writes for one line; otherwise
    // another thread's line could land in the middle.
    const std::lock_guard lock(mutex_);
    return write_all(STDOUT_FILENO, line);
  }

 private:
  std::mutex mutex_;  // one line at a time on standard output
};

class DiscardWriter final : public Writer {
 public:
  // Reports success, so emit() does not print its notice about a lost event.
  kiv::Expected<void, IoError> write_line(std::string_view) override { return {}; }
};

// The installed subscriber. Subscribers are never freed: the process's one must outlive
// every thread and the exit hooks, and when tests install another, an event may still be
// passing through the previous one on another thread.
std::atomic<const Subscriber*> CURRENT{nullptr};

// Takes ownership and returns an address that stays valid: when the vector grows it moves the
// unique_ptrs, not the subscribers they point to.
const Subscriber* keep(Subscriber subscriber) {
  struct Kept {
    std::mutex mutex;  // guards `all`
    std::vector<std::unique_ptr<Subscriber>> all;
  };
  static auto* kept = new Kept;  // never freed, see above
  const std::lock_guard lock(kept->mutex);
  kept->all.push_back(std::make_unique<Subscriber>(std::move(subscriber)));
  return kept->all.back().get();
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
  switch (level) {
    case Level::Off:
      return spdlog::level::off;
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    default:
      return Level::Error;  // err and critical
  }
}

// Turns a library's spdlog record into an event: the logger's name is the target.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // null_mutex means that base_sink locks nothing here, so several threads may run this at once.
  // That works because the sink has no state of its own. Name and payload are views into the
  // record, and emit() has rendered them by the time it returns.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view target = name.empty() ? std::string_view("spdlog") : name;
    const Level level = from_spdlog(msg.level);
    if (enabled(level, target)) {
      emit(level, target, std::string_view(msg.payload.data(), msg.payload.size()));
    }
  }
  void flush_() override {}
};

// The logger's name is empty, so records sent through spdlog's default logger appear under the
// target "spdlog". The level is set after the logger is registered so that it applies to this one
// too; a new spdlog logger starts at info and would drop debug records.
void install_bridge(Level ceiling) {
  auto logger = std::make_shared<spdlog::logger>("", std::make_shared<BridgeSink>());
  spdlog::set_default_logger(std::move(logger));
  // Records above the filter's most verbose level are skipped before they are built.
  spdlog::set_level(to_spdlog(ceiling));
}

void put(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

// Plain strings go through quoted_form(), while Display text, numbers and booleans are written
// bare.
void append_field_value(fmt::memory_buffer& out, const Field::Value& value) {
  std::visit(overloaded{
                 [&](std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); },
                 [&](bool v) { put(out, v ? "true" : "false"); },
                 [&](Display v) { put(out, v.text); },
                 [&](std::string_view v) { put(out, common::quoted_form(v)); },
             },
             value);
}

}  // namespace

// Cuts the message before its first field: "accept failed errno=24 fd=7" gives "accept failed", a
// message without '=' is returned whole, and "errno=24" gives an empty kind. The result is a view
// into the message and must not outlive it.
std::string_view KindRateLimits::kind_of(std::string_view message) noexcept {
  const auto equals = message.find('=');
  if (equals == std::string_view::npos) return message;
  // The field's name is not part of the kind, nor the space before it.
  const auto space = message.rfind(' ', equals);
  return space == std::string_view::npos ? std::string_view() : message.substr(0, space);
}

// Every name is five characters wide, so that targets line up from one line to the next.
std::string_view padded_name(Level level) noexcept {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "  OFF";
}

Filter Filter::at(Level max) noexcept {
  Filter f;
  f.default_ = max;
  f.ceiling_ = max;
  return f;
}

// Reads a comma-separated list of bare levels and target=level items. "info,kiv::net=debug" gives
// default info, one prefix and ceiling debug. Empty items are skipped and the last bare level
// wins, with the fallback used if there is none. One malformed item, such as "kiv::net=", rejects
// the whole expression.
std::optional<Filter> Filter::parse(std::string_view expression, Level fallback) {
  Filter f;
  std::optional<Level> bare;
  bool any = false;
  while (true) {
    const auto comma = expression.find(',');
    const std::string_view item = common::trim_ascii_space(expression.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        bare = parse_level(item);
        if (!bare) return std::nullopt;
      } else {
        const std::string_view target = common::trim_ascii_space(item.substr(0, eq));
        const auto level = parse_level(common::trim_ascii_space(item.substr(eq + 1)));
        if (target.empty() || !level || target.find_first_of(" \t=") != std::string_view::npos) {
          return std::nullopt;
        }
        // A later item for the same prefix replaces the earlier one.
        std::erase_if(f.prefixes_, [&](const Prefix& p) { return p.target == target; });
        f.prefixes_.push_back(Prefix{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    expression.remove_prefix(comma + 1);
  }
  // An expression of nothing but commas and spaces is refused as well, rather than read as the
  // fallback.
  if (!any) return std::nullopt;
  f.default_ = bare.value_or(fallback);
  // Longest prefix first, so that the first match in admits() is the most specific one. Equal
  // prefixes cannot occur here, as the loop above keeps one item for each target.
  std::sort(f.prefixes_.begin(), f.prefixes_.end(),
            [](const Prefix& a, const Prefix& b) { return a.target.size() > b.target.size(); });
  // The ceiling is the most verbose level that the default or a prefix allows. It is an upper
  // bound: an event below it can still be refused for its target.
  f.ceiling_ = f.default_;
  for (const Prefix& p : f.prefixes_) f.ceiling_ = std::max(f.ceiling_, p.max);
  return f;
}

bool Filter::admits(Level level, std::string_view target) const noexcept {
  // Off is a limit, not a level for events; without this check the comparison below would let it
  // through.
  if (level == Level::Off) return false;
  Level max = default_;
  // The first match decides even when it is stricter than the default: under "debug,kiv::net=warn"
  // an info event from kiv::net::tcp is refused.
  for (const Prefix& p : prefixes_) {
    if (covers(p.target, target)) {
      max = p.max;
      break;
    }
  }
  return level <= max;
}

std::shared_ptr<Writer> stdout_writer() { return std::make_shared<StdoutWriter>(); }
std::shared_ptr<Writer> discard_writer() { return std::make_shared<DiscardWriter>(); }

void install(Subscriber subscriber) {
  // Read before the subscriber is moved from on the next line.
  const Level ceiling = subscriber.filter.ceiling();
  const Subscriber* kept = keep(std::move(subscriber));
  // Release pairs with the acquire loads in emit() and admits(), so a thread that sees the pointer
  // also sees a fully built subscriber.
  CURRENT.store(kept, std::memory_order_release);
  detail::CEILING.store(static_cast<std::uint8_t>(ceiling), std::memory_order_relaxed);
  detail::SUBSCRIBER_SERIAL.fetch_add(1, std::memory_order_relaxed);
  install_bridge(ceiling);
}

// Appends to the buffer without clearing it. An info event 1.5 seconds after the epoch renders as
// "1970-01-01T00:00:01.500000Z  INFO kiv::net: started port=80" plus a line feed.
void render_line(fmt::memory_buffer& out, TimePoint at, Level level, std::string_view target,
                 std::string_view message, std::span<const Field> fields, bool colour) {
  using namespace std::chrono;
  // floor rounds towards the past, so the time of day stays between 0 and 24 hours even before
  // 1970: one microsecond before the epoch is 23:59:59.999999 of the previous day.
  const auto since_epoch = floor<microseconds>(at.time_since_epoch());
  const sys_days day = floor<days>(sys_time<microseconds>(since_epoch));
  const year_month_day date(day);
  const hh_mm_ss<microseconds> time(since_epoch - day.time_since_epoch());
  if (colour) put(out, DIM);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                 time.seconds().count(), time.subseconds().count());
  if (colour) put(out, RESET);
  out.push_back(' ');
  if (colour) put(out, level_colour(level));
  put(out, padded_name(level));
  if (colour) put(out, RESET);
  out.push_back(' ');
  if (colour) put(out, DIM);
  put(out, target);
  out.push_back(':');
  if (colour) put(out, RESET);
  out.push_back(' ');
  put(out, message);
  for (const Field& field : fields) {
    out.push_back(' ');
    if (colour) put(out, ITALIC);
    put(out, field.name());
    if (colour) put(out, RESET);
    out.push_back('=');
    append_field_value(out, field.value());
  }
  out.push_back('\n');
}

namespace detail {

bool admits(Level level, std::string_view target) noexcept {
  const Subscriber* s = CURRENT.load(std::memory_order_acquire);
  return s != nullptr && s->filter.admits(level, target);
}

}  // namespace detail

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  // Loaded once, so that filter, clock, colour and writer all come from the same subscriber even
  // if another is installed meanwhile.
  const Subscriber* s = CURRENT.load(std::memory_order_acquire);
  if (s == nullptr || !s->filter.admits(level, target)) return;
  // Rendered on the emitting thread's stack; only a long line takes the heap.
  fmt::memory_buffer line;
  render_line(line, s->clock(), level, target, message, fields, s->colour);
  if (auto written = s->writer->write_line(std::string_view(line.data(), line.size())); !written) {
    // Goes straight to standard error, since logging the failure would use the writer that just
    // failed. The result of this write is ignored because there is nowhere left to report it.
    const std::string notice =
        fmt::format("kiv: a diagnostic event was lost: {}\n", written.error().message());
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
  }
}

void emit_admitted(Level level, std::string_view target, std::string_view message,
                   std::uint64_t suppressed, std::initializer_list<Field> fields) noexcept {
  if (suppressed == 0) {
    emit(level, target, message, fields);
    return;
  }
  // The count becomes part of the message, ahead of the fields: "accept failed (12 similar events
  // suppressed) errno=24". The buffer must live until emit() returns, because emit() gets only a
  // view of it.
  fmt::memory_buffer noted;
  fmt::format_to(std::back_inserter(noted), "{} ({} similar events suppressed)", message,
                 suppressed);
  emit(level, target, std::string_view(noted.data(), noted.size()), fields);
}

}  // namespace kiv::core::log
