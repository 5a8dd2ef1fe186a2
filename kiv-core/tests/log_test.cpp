/*
 * Follows a log event from its call site to the written line. Rendering, filter expressions and
 * rate limits are first checked on their own, with times and levels passed in. The Emit tests then
 * install a process-wide subscriber whose writer keeps the lines in memory, and send events
 * through the macros or spdlog. Its clock is fixed, so whole lines can be compared, but the
 * budgets of the limited macros still run on real time. Each Emit test has to install its own
 * subscriber before it logs, as the previous one is left in place.
 */
#include "kiv/core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/testing/events.hpp"

namespace kiv::core::log {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using testing::fixed_time;
using ::testing::HasSubstr;

// Renders with the fixed time, so each result starts with the same timestamp and callers can
// compare the full text.
std::string render(Level level, std::string_view target, std::string_view message,
                   const std::vector<Field>& fields, bool colour) {
  fmt::memory_buffer out;
  render_line(out, fixed_time(), level, target, message, fields, colour);
  return fmt::to_string(out);
}

TEST(RenderLine, PlainLineToTheByte) {
  // Level names are padded on the left to five characters, hence the two spaces before INFO.
  // Fields follow the message in the order given.
  EXPECT_EQ(
      render(Level::Info, "kivd", "kiv starting",
             {{"listeners", 2u}, {"servers", 3u}, {"upstreams", 1u}, {"num_cores", 4u}}, false),
      "2025-03-01T12:00:00.123456Z  INFO kivd: kiv starting listeners=2 servers=3 "
      "upstreams=1 num_cores=4\n");
}

TEST(RenderLine, FieldKindsAndLevels) {
  struct Case {
    Level level;
    std::vector<Field> fields;
    std::string want;
  };
  // Holds quotes and a newline. Both must come out as backslash escapes, so that a value cannot
  // split one event over two lines.
  const std::string path = "/run/k \"x\"\n";
  const Case cases[] = {
      {Level::Error, {}, "ERROR t: m\n"},
      {Level::Warn, {{"n", -5}}, " WARN t: m n=-5\n"},
      {Level::Debug, {{"ok", true}}, "DEBUG t: m ok=true\n"},
      // Text given for display is written as it is; a bare string in quoted form.
      {Level::Trace,
       {{"err", display("No such file (os error 2)")}, {"path", path}},
       "TRACE t: m err=No such file (os error 2) path=\"/run/k \\\"x\\\"\\n\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The cases leave out the timestamp, which is the same for all of them, and start at the
    // padded level.
    EXPECT_EQ(render(c.level, "t", "m", c.fields, false), "2025-03-01T12:00:00.123456Z " + c.want);
  }
}

TEST(RenderLine, ColourMarksEachPart) {
  // The timestamp and target are dimmed, the field name is in italics, and the message and value
  // stay plain. The padding space of " WARN" lies inside the coloured span, and each span is reset
  // before the next begins.
  EXPECT_EQ(render(Level::Warn, "kivd", "m", {{"pid", 7u}}, true),
            "\x1b[2m2025-03-01T12:00:00.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mkivd:\x1b[0m m "
            "\x1b[3mpid\x1b[0m=7\n");
  EXPECT_THAT(render(Level::Error, "t", "m", {}, true), HasSubstr("\x1b[31mERROR"));
  EXPECT_THAT(render(Level::Info, "t", "m", {}, true), HasSubstr("\x1b[32m INFO"));
  EXPECT_THAT(render(Level::Debug, "t", "m", {}, true), HasSubstr("\x1b[34mDEBUG"));
  EXPECT_THAT(render(Level::Trace, "t", "m", {}, true), HasSubstr("\x1b[35mTRACE"));
}

TEST(RenderLine, TimestampBoundaries) {
  const auto line = [](TimePoint at) {
    fmt::memory_buffer out;
    render_line(out, at, Level::Info, "t", "m", {}, false);
    // The timestamp is exactly 27 characters long: 10 for the date, the T, 8 for the time, the
    // dot, 6 digits and the Z.
    return fmt::to_string(out).substr(0, 27);
  };
  EXPECT_EQ(line(TimePoint{}), "1970-01-01T00:00:00.000000Z");
  // The last 999 nanoseconds are cut off, not rounded. Rounding up would carry all the way to
  // midnight on 1 March.
  EXPECT_EQ(line(sys_days(year(2024) / February / 29) + hours(23) + minutes(59) + seconds(59) +
                 microseconds(999999) + nanoseconds(999)),
            "2024-02-29T23:59:59.999999Z");
}

TEST(Filter, ExpressionsDecidePerTarget) {
  struct Probe {
    Level level;
    std::string_view target;
    bool admitted;
  };
  struct Case {
    std::string_view expression;
    // The level for targets that no item covers when the expression has no bare level of its own.
    Level fallback;
    std::vector<Probe> probes;
  };
  // Level names are read without regard to case, and a bare level overrides the fallback: "WARN"
  // refuses Info even though the fallback is Trace. Spaces around names and a trailing comma are
  // accepted.
  const Case cases[] = {
      {"debug", Level::Error, {{Level::Debug, "kivd", true}, {Level::Trace, "kivd", false}}},
      {"WARN", Level::Trace, {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
      {"off", Level::Info, {{Level::Error, "kivd", false}}},
      // Prefixes cover the target and the modules below it, not names that merely start alike.
      {"error,kiv_proxy=debug",
       Level::Info,
       {{Level::Debug, "kiv_proxy", true},
        {Level::Debug, "kiv_proxy::server", true},
        {Level::Debug, "kiv_proxyx", false},
        {Level::Warn, "kivd", false},
        {Level::Error, "kivd", true}}},
      // Without a bare level the rest stays at the destination's level.
      {"kivd=trace",
       Level::Warn,
       {{Level::Trace, "kivd", true},
        {Level::Info, "kiv_core::privileges", false},
        {Level::Warn, "kiv_core::privileges", true}}},
      // The longest prefix decides, whatever the order of the items.
      {" kiv_core::broker::server = off , kiv_core=debug,",
       Level::Info,
       {{Level::Error, "kiv_core::broker::server", false},
        {Level::Debug, "kiv_core::broker::client", true}}},
      // A later item for the same prefix, or a later bare level, replaces the earlier one.
      {"kivd=debug,kivd=error,info,warn",
       Level::Info,
       {{Level::Warn, "kivd", false}, {Level::Warn, "other", true}, {Level::Info, "other", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    const auto filter = Filter::parse(c.expression, c.fallback);
    // Has to stop the test on failure, because the loop below dereferences the optional.
    ASSERT_TRUE(filter.has_value());
    for (const Probe& p : c.probes) {
      SCOPED_TRACE(p.target);
      EXPECT_EQ(filter->admits(p.level, p.target), p.admitted) << padded_name(p.level);
    }
  }
}

TEST(Filter, InvalidExpressionsAreRefusedWhole) {
  // One bad item spoils the whole expression: "info,verbose" does not fall back to info. Items
  // that are all empty are refused too, although a trailing comma after a valid item is fine.
  // Levels are names, so a number is no level.
  for (std::string_view expression : {"", " ", ",,", "verbose", "info,verbose", "kivd=", "=debug",
                                      "kivd=loud", "kiv d=info", "a=b=info", "3"}) {
    SCOPED_TRACE(expression);
    EXPECT_FALSE(Filter::parse(expression, Level::Info).has_value());
  }
}

TEST(Filter, CeilingIsTheMostVerboseLevel) {
  EXPECT_EQ(Filter::at(Level::Warn).ceiling(), Level::Warn);
  // The ceiling takes in the per-target items: Trace comes from kivd alone, while other targets
  // stop at Error. An event under the ceiling may therefore still be refused for its target.
  EXPECT_EQ(Filter::parse("error,kivd=trace", Level::Info)->ceiling(), Level::Trace);
  EXPECT_EQ(Filter::parse("off", Level::Info)->ceiling(), Level::Off);
}

// Installs a subscriber with this filter and returns its writer, which the test shares so that it
// can read the lines or make writes fail. The expression must be a valid one, since the parse
// result is dereferenced directly.
std::shared_ptr<testing::CapturingWriter> install_capture(std::string_view expression) {
  auto writer = std::make_shared<testing::CapturingWriter>();
  Subscriber s;
  s.filter = *Filter::parse(expression, Level::Info);
  s.writer = writer;
  s.clock = fixed_time;
  install(std::move(s));
  return writer;
}

TEST(Emit, FilteredEventsAreNotEvenBuilt) {
  auto writer = install_capture("info,kiv_proxy=error");
  int built = 0;
  // Counts how often a field value is computed. The macros must test the filter before they
  // evaluate their field arguments, or the count would rise for hidden events too.
  const auto costly = [&] {
    ++built;
    return std::string("value");
  };
  KIV_DEBUG("kivd", "hidden", {"v", costly()});
  KIV_WARN("kiv_proxy::server", "hidden", {"v", costly()});
  KIV_INFO("kivd", "shown", {"v", costly()});
  KIV_ERROR("kiv_proxy::server", "shown too");
  // Only the Info event counts: Debug is below the bare info level, the kiv_proxy=error item also
  // covers kiv_proxy::server and stops the Warn, and the Error event has no costly field.
  EXPECT_EQ(built, 1);
  EXPECT_THAT(writer->lines(),
              ElementsAre("2025-03-01T12:00:00.123456Z  INFO kivd: shown v=\"value\"\n",
                          "2025-03-01T12:00:00.123456Z ERROR kiv_proxy::server: shown too\n"));
}

TEST(Emit, ALineThatCannotBeWrittenIsLostWithANotice) {
  auto writer = install_capture("info");
  writer->fail(true);
  ::testing::internal::CaptureStderr();
  KIV_INFO("kivd", "lost");
  const std::string notice = ::testing::internal::GetCapturedStderr();
  // The notice gives the reason for the loss but not the event itself.
  EXPECT_EQ(notice, "kiv: a diagnostic event was lost: No space left on device (os error 28)\n");
  writer->fail(false);
  KIV_INFO("kivd", "kept");
  // Only the second event is there: a failed line is not held back for a later write, and the
  // failure does not stop the events after it.
  EXPECT_THAT(writer->lines(), ElementsAre(HasSubstr("kivd: kept")));
}

TEST(Emit, LibraryRecordsJoinTheStreamUnderTheSameFilter) {
  auto writer = install_capture("info,tls=debug");
  // Records from the default logger, which has no name of its own here, appear under the target
  // "spdlog". The bare info level applies to it, so the debug record below is dropped.
  spdlog::info("handshake {}", 1);
  spdlog::debug("not admitted for this target");
  // A logger built on the default logger's sinks feeds the same stream, with its own name as the
  // target.
  const auto& sinks = spdlog::default_logger()->sinks();
  auto named = std::make_shared<spdlog::logger>("tls", sinks.begin(), sinks.end());
  // A new spdlog logger drops anything below info by itself. Opening it up to trace leaves the
  // decision to the filter, which admits debug for tls and refuses trace.
  named->set_level(spdlog::level::trace);
  named->debug("resumed");
  named->trace("too verbose");
  // There is no critical level in the rendered lines, so this one comes out as ERROR.
  named->critical("broken");
  EXPECT_THAT(writer->lines(),
              ElementsAre("2025-03-01T12:00:00.123456Z  INFO spdlog: handshake 1\n",
                          "2025-03-01T12:00:00.123456Z DEBUG tls: resumed\n",
                          "2025-03-01T12:00:00.123456Z ERROR tls: broken\n"));
}

TEST(Emit, OffAdmitsNothing) {
  auto writer = install_capture("off");
  KIV_ERROR("kivd", "nothing");
  EXPECT_FALSE(enabled(Level::Error, "kivd"));
  EXPECT_TRUE(writer->lines().empty());
}

TEST(RateLimit, OneEventPerPeriodFromTheFirst) {
  using Clock = RateLimit::Clock;
  // Well away from the clock's zero, so an ask at 0ms is not also the epoch value.
  const Clock::time_point t0 = Clock::time_point(hours(1));
  struct Ask {
    milliseconds at;  // after t0
    // Stands for the installed subscriber; a change of serial discards the running period and its
    // count.
    std::uint16_t serial = 0;
  };
  struct Case {
    const char* what;
    std::vector<Ask> asked;  // in the order asked
    std::vector<bool> admitted;
    // What each admitted event says was held back before it (0 for one refused).
    std::vector<std::uint64_t> suppressed;
  };
  // In the third case 999ms is refused and 1000ms, exactly one period after the first, passes and
  // reports 1. That starts a new period, so 1999ms is refused and 2000ms passes. In the last case
  // the refusal at 1ms belongs to serial 1 and is forgotten: 2ms passes with 0, and 1002ms reports
  // only the refusal at 3ms.
  const Case cases[] = {
      {"the first event passes whenever it comes", {{0ms}}, {true}, {0}},
      {"a burst passes one",
       {{0ms}, {0ms}, {1ms}, {999ms}},
       {true, false, false, false},
       {0, 0, 0, 0}},
      {"a full period after the one admitted, the next passes",
       {{0ms}, {999ms}, {1000ms}, {1999ms}, {2000ms}},
       {true, false, true, false, true},
       {0, 0, 1, 0, 1}},
      // The period runs from the event admitted, not from those refused.
      {"refused events do not push the next one back",
       {{0ms}, {500ms}, {900ms}, {1000ms}},
       {true, false, false, true},
       {0, 0, 0, 2}},
      {"after a quiet spell the next passes at once",
       {{0ms}, {60s}, {60s + 1ms}, {61s}},
       {true, true, false, true},
       {0, 0, 0, 1}},
      {"a time before the event admitted is refused, and counted",
       {{1000ms}, {0ms}, {2000ms}},
       {true, false, true},
       {0, 0, 1}},
      {"a new subscriber starts afresh",
       {{0ms, 1}, {1ms, 1}, {2ms, 2}, {3ms, 2}, {1002ms, 2}},
       {true, false, true, false, true},
       {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh limit for each case, so that no period or count carries over.
    RateLimit limit;
    std::vector<bool> admitted;
    std::vector<std::uint64_t> suppressed;
    for (const Ask& ask : c.asked) {
      const Admission a = limit.admit(t0 + ask.at, ask.serial);
      admitted.push_back(a.admitted);
      suppressed.push_back(a.suppressed);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(suppressed, c.suppressed);
  }
}

TEST(RateLimit, OfThreadsAskingAtOnceOneGetsIt) {
  RateLimit limit;
  // Read once and shared. The asks lie at most 999 microseconds after it, well inside one period,
  // so whichever thread wins, later and earlier times alike are refused.
  const auto now = RateLimit::Clock::now();
  std::atomic<int> admitted{0};
  {
    // The inner block matters: jthread joins when it is destroyed, so all 8 threads have finished
    // before the totals are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (limit.admit(now + microseconds(i))) admitted.fetch_add(1);
        }
      });
    }
  }
  // Of 8 * 1000 = 8000 asks one passes, which leaves 7999 for the next admitted event to report.
  EXPECT_EQ(admitted.load(), 1);
  // Every one refused is counted, whichever thread it came from.
  EXPECT_EQ(limit.admit(now + 2s).suppressed, 8u * 1000 - 1);
}

// A message formatted with its fields is of the kind its text before them names: the values,
// which a client may choose, make no new kind.
TEST(RateLimit, KindsOfFormattedMessages) {
  struct Case {
    std::string_view message;
    std::string_view kind;
  };
  // The kind ends before the first key=value word, without the space in between. A message with no
  // such word is its own kind as a whole, and one that starts with a field has the empty kind.
  const Case cases[] = {
      {"cannot open file the engine selected path=/a err=denied",
       "cannot open file the engine selected"},
      {"value of response header \"x-a\" holds a control byte",
       "value of response header \"x-a\" holds a control byte"},
      {"no server", "no server"},
      {"path=/a", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(KindRateLimits::kind_of(c.message), c.kind);
  }
  KindRateLimits limits;
  const auto now = RateLimit::Clock::now();
  // The open and read messages each have a budget. Within it a new path makes no difference, so
  // path=/b is refused after path=/a.
  EXPECT_TRUE(limits.admit("cannot open file path=/a err=x", now));
  EXPECT_FALSE(limits.admit("cannot open file path=/b err=y", now));
  EXPECT_TRUE(limits.admit("cannot read file path=/a err=x", now));
  EXPECT_FALSE(limits.admit("cannot read file path=/c err=z", now));
  EXPECT_FALSE(limits.admit("cannot read file path=/d err=z", now));
  // Each kind counts its own.
  EXPECT_EQ(limits.admit("cannot open file path=/e err=x", now + 1s).suppressed, 1u);
  // Two read messages were refused against one open message, so a count shared between the kinds
  // would fail here.
  EXPECT_EQ(limits.admit("cannot read file path=/e err=x", now + 1s).suppressed, 2u);
}

// The macros keep one budget per call site, and spend it only on events the filter admits.
TEST(Emit, LimitedEventsPassOnePerCallSite) {
  auto writer = install_capture("info");
  // Each macro is written once, inside a lambda, because the budget belongs to the place in the
  // source. Calling the lambda again returns to the same budget; a second copy of the macro would
  // have its own.
  const auto from_site_a = [](int i) { KIV_WARN_LIMITED("kivd", "site a", {"i", i}); };
  const auto from_site_b = [](int i) { KIV_ERROR_LIMITED("kivd", "site b", {"i", i}); };
  const auto from_site_c = [](Level level, int i) {
    KIV_EVENT_LIMITED(level, "kivd", "site c", {"i", i});
  };
  // The message is made in the macro's argument, as a formatted one is: it must outlive the
  // budget's look at it.
  const auto per_kind = [](const std::string& kind, int i) {
    // Here the budget goes by kind as well as by call site: "open failed" and "read failed" each
    // get one event through, although both come from this line.
    KIV_ERROR_LIMITED_PER_KIND("kivd", kind + " failed path=/" + std::to_string(i));
  };
  // The loop is expected to finish within one period, so that only the events with i=0 pass.
  for (int i = 0; i < 50; ++i) {
    from_site_a(i);
    from_site_b(i);
    from_site_c(Level::Debug, i);  // filtered out: spends nothing
    per_kind("open", i);
    per_kind("read", i);
  }
  // Passes without a suppressed count, which shows that the 50 debug events neither used the
  // budget nor were counted. The next call, with 51, is refused.
  from_site_c(Level::Warn, 50);
  from_site_c(Level::Warn, 51);
  EXPECT_THAT(writer->lines(),
              ElementsAre("2025-03-01T12:00:00.123456Z  WARN kivd: site a i=0\n",
                          "2025-03-01T12:00:00.123456Z ERROR kivd: site b i=0\n",
                          "2025-03-01T12:00:00.123456Z ERROR kivd: open failed path=/0\n",
                          "2025-03-01T12:00:00.123456Z ERROR kivd: read failed path=/0\n",
                          "2025-03-01T12:00:00.123456Z  WARN kivd: site c i=50\n"));
}

// A limited event is never dropped unseen: the next one its call site lets through says how many
// it held back, after its message and before its fields.
TEST(Emit, TheNextLimitedEventCountsThoseHeldBack) {
  auto writer = install_capture("info");
  const auto site = [](int i) { KIV_WARN_LIMITED("kivd", "handshake failed", {"i", i}); };
  const auto per_kind = [](int i) {
    KIV_ERROR_LIMITED_PER_KIND("kivd", "bad request path=/" + std::to_string(i));
  };
  // The event with i=0 passes and 1 to 4 are refused, which gives the count of 4 in the later
  // lines.
  for (int i = 0; i < 5; ++i) {
    site(i);
    per_kind(i);
  }
  // The next period of both budgets.
  std::this_thread::sleep_for(RateLimit::PERIOD + 50ms);
  site(5);
  per_kind(5);
  // Refused again, because the event with i=5 has just started a new period. No line with i=6 may
  // appear.
  site(6);
  // For the per-kind event the count comes after path=/5, since there the path is part of the
  // message text and not a separate field.
  EXPECT_THAT(
      writer->lines(),
      ElementsAre("2025-03-01T12:00:00.123456Z  WARN kivd: handshake failed i=0\n",
                  "2025-03-01T12:00:00.123456Z ERROR kivd: bad request path=/0\n",
                  "2025-03-01T12:00:00.123456Z  WARN kivd: handshake failed (4 similar events "
                  "suppressed) i=5\n",
                  "2025-03-01T12:00:00.123456Z ERROR kivd: bad request path=/5 (4 similar events "
                  "suppressed)\n"));
}

}  // namespace
}  // namespace kiv::core::log
