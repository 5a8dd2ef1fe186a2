/*
 * Checks where log events go, which of them are written and what they look like, by running
 * init_tracing on hand-built models and reading back the file or the captured standard output.
 * Each test sets the model's error_log, logs through the installed subscriber and compares the
 * text. The reopening tests move the file between events to see which file a line lands in, and
 * the last one drives ErrorLogFile directly from several threads.
 */
#include "logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/temp_dir.hpp"
#include "kiv/ir/model.hpp"
#include "run.hpp"

namespace kivd {
namespace {

namespace fs = std::filesystem;
namespace log = kiv::core::log;
using kiv::core::testing::fixed_time;
using ::testing::HasSubstr;
using ::testing::Not;

// A file that cannot be opened reads as an empty string, so a test that needs the file to exist
// has to check that separately.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

kiv::ir::ErrorLog file_log(std::string path, kiv::ir::LogLevel level) {
  return kiv::ir::ErrorLog{.path = std::move(path), .off = false, .level = level};
}

class LoggingTest : public ::testing::Test {
 protected:
  // Declared before dir_, which is initialised from it; members are initialised in the order of
  // their declaration.
  const kiv::core::testing::TempDir temp_{"kivd-logging"};
  const std::string dir_ = temp_.path();
};

TEST_F(LoggingTest, StartupEventsToTheByte) {
  kiv::ir::IrConfig model;
  // The startup line reports just the sizes of these lists, so default elements are enough.
  model.listeners.resize(2);
  model.servers.resize(3);
  model.upstreams.resize(1);
  model.warnings = {"listen 80 is shared by two servers"};
  const std::string path = dir_ + "/error.log";
  model.globals.error_log = file_log(path, kiv::ir::LogLevel::Info);

  TracingOptions options;
  // A fixed clock makes the time stamp constant, which lets whole lines be compared.
  options.clock = fixed_time;
  auto file = init_tracing(model, options);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  // There are two layers: the outer one says that setting up worked, the inner one that a log file
  // was opened. The inner one is empty for standard output and for off.
  ASSERT_TRUE(file->has_value());
  log_startup("/etc/kiv/kiv.conf", model, 4);
  EXPECT_EQ(slurp(path),
            "2025-03-01T12:00:00.123456Z  WARN kivd: /etc/kiv/kiv.conf: listen 80 is shared by "
            "two servers\n"
            "2025-03-01T12:00:00.123456Z  INFO kivd: kiv starting listeners=2 servers=3 "
            "upstreams=1 num_cores=4\n");
}

// Which of an ERROR, an INFO and a DEBUG event reach the destination, and how they look.
TEST_F(LoggingTest, DestinationLevelColourAndFilter) {
  using kiv::ir::LogLevel;
  struct Case {
    std::string name;
    std::optional<kiv::ir::ErrorLog> error_log;  // path "FILE" stands for a file in dir_
    std::optional<std::string> kiv_log;
    std::optional<std::string> no_color;
    std::string levels;  // the levels written, in order: E, I, D
    bool coloured;
  };
  const kiv::ir::ErrorLog off{.path = "", .off = true, .level = LogLevel::Error};
  const Case cases[] = {
      // Standard output is coloured unless NO_COLOR is set and not empty.
      {"stdout", std::nullopt, std::nullopt, std::nullopt, "EI", true},
      {"stdout NO_COLOR=1", std::nullopt, std::nullopt, "1", "EI", false},
      {"stdout NO_COLOR empty", std::nullopt, std::nullopt, "", "EI", true},
      {"stdout KIV_LOG=error", std::nullopt, "error", std::nullopt, "E", true},
      // Off writes nothing anywhere, whatever KIV_LOG says.
      {"off", off, std::nullopt, std::nullopt, "", false},
      {"off KIV_LOG=trace", off, "trace", std::nullopt, "", false},
      // A file is never coloured; its level maps onto the filter.
      {"file notice", file_log("FILE", LogLevel::Notice), std::nullopt, std::nullopt, "EI", false},
      {"file crit", file_log("FILE", LogLevel::Crit), std::nullopt, std::nullopt, "E", false},
      {"file debug", file_log("FILE", LogLevel::Debug), std::nullopt, std::nullopt, "EID", false},
      {"file warn KIV_LOG=debug", file_log("FILE", LogLevel::Warn), "debug", std::nullopt, "EID",
       false},
      {"file error KIV_LOG=kivd=info", file_log("FILE", LogLevel::Error), "kivd=info", std::nullopt,
       "EI", false},
      // An invalid filter falls back to the configured level.
      {"file warn KIV_LOG=loud", file_log("FILE", LogLevel::Warn), "loud", std::nullopt, "E",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kiv::ir::IrConfig model;
    // The case's index in the array names its file, so no case reads what an earlier one wrote.
    // The loop must go by reference for this subtraction to work.
    const std::string path = dir_ + "/" + std::to_string(&c - cases) + ".log";
    model.globals.error_log = c.error_log;
    if (model.globals.error_log && model.globals.error_log->path == "FILE") {
      model.globals.error_log->path = path;
    }
    TracingOptions options;
    options.filter = c.kiv_log;
    options.no_color = c.no_color;

    ::testing::internal::CaptureStdout();
    auto file = init_tracing(model, options);
    KIV_ERROR("kivd", "E-event");
    KIV_INFO("kivd", "I-event");
    KIV_DEBUG("kivd", "D-event");
    // The capture ends before the first ASSERT, which returns from the test on failure and would
    // otherwise leave standard output redirected.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(file.has_value()) << file.error().message();

    const bool to_file = c.error_log && !c.error_log->off;
    EXPECT_EQ(file->has_value(), to_file);
    // For off, the captured output is examined, so anything written there would show up as an
    // unexpected level.
    const std::string written = to_file ? slurp(path) : out;
    if (to_file) {
      EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(fs::exists(path) && !to_file);
    std::string levels;
    for (const char* level : {"E", "I", "D"}) {
      if (written.find(std::string(level) + "-event") != std::string::npos) levels += level;
    }
    EXPECT_EQ(levels, c.levels) << written;
    // Looks for the escape byte that starts a terminal colour sequence.
    EXPECT_EQ(written.find('\x1b') != std::string::npos, c.coloured) << written;
  }
}

TEST_F(LoggingTest, FileThatCannotBeOpenedIsReportedByItsPath) {
  kiv::ir::IrConfig model;
  const std::string path = dir_ + "/missing/error.log";
  model.globals.error_log = file_log(path, kiv::ir::LogLevel::Error);
  auto file = init_tracing(model, TracingOptions{});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().context, "error_log " + path);
  // The path appears twice: once in the context, which names the setting, and once in the system
  // error joined after it.
  EXPECT_EQ(file.error().message(),
            "error_log " + path + ": " + path + ": No such file or directory (os error 2)");
}

TEST_F(LoggingTest, ReopenMovesNewLinesToAFreshFile) {
  kiv::ir::IrConfig model;
  const std::string path = dir_ + "/error.log";
  const std::string moved = dir_ + "/error.log.1";
  model.globals.error_log = file_log(path, kiv::ir::LogLevel::Info);
  TracingOptions options;
  options.clock = fixed_time;
  auto file = init_tracing(model, options);
  ASSERT_TRUE(file.has_value() && file->has_value());

  KIV_INFO("kivd", "before the move");
  fs::rename(path, moved);
  // A rename does not touch the open descriptor, so this line still goes into the moved file.
  KIV_INFO("kivd", "after the move, before the reopen");
  reopen_error_log(&**file);
  KIV_INFO("kivd", "after the reopen");

  const std::string stamp = "2025-03-01T12:00:00.123456Z  INFO kivd: ";
  EXPECT_EQ(slurp(moved),
            stamp + "before the move\n" + stamp + "after the move, before the reopen\n");
  // The notice of the reopening is itself the first line of the new file, so it is logged after
  // the switch.
  EXPECT_EQ(slurp(path), stamp + "SIGUSR1: reopened error log\n" + stamp + "after the reopen\n");
}

TEST_F(LoggingTest, ReopenFailureKeepsTheOpenFile) {
  kiv::ir::IrConfig model;
  const std::string sub = dir_ + "/logs";
  fs::create_directory(sub);
  const std::string path = sub + "/error.log";
  model.globals.error_log = file_log(path, kiv::ir::LogLevel::Info);
  auto file = init_tracing(model, TracingOptions{});
  ASSERT_TRUE(file.has_value() && file->has_value());

  const std::string moved = dir_ + "/kept.log";
  fs::rename(path, moved);
  // The directory is empty after the rename and can be removed. Opening the path again must then
  // fail, because its parent is gone.
  fs::remove(sub);
  reopen_error_log(&**file);
  KIV_INFO("kivd", "still here");

  const std::string kept = slurp(moved);
  // This test runs without the fixed clock, so it looks for parts of lines and leaves the time
  // stamps out.
  EXPECT_THAT(kept, HasSubstr("ERROR kivd: SIGUSR1: could not reopen the error log; keeping the "
                              "open one err=error_log " +
                              path + ": " + path + ": No such file or directory (os error 2)\n"));
  EXPECT_THAT(kept, HasSubstr("INFO kivd: still here\n"));
  EXPECT_THAT(kept, Not(HasSubstr("reopened")));
}

TEST_F(LoggingTest, LinesOfManyThreadsStayWholeAcrossReopens) {
  const std::string path = dir_ + "/error.log";
  auto file = ErrorLogFile::open(path);
  ASSERT_TRUE(file.has_value());
  constexpr int THREADS = 4;
  constexpr int LINES = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      auto writer = file->writer();
      // A line is 200 copies of the thread's own letter and a line feed, 201 bytes in all, so a
      // mix of two threads' bytes can be seen.
      const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < LINES; ++i) ASSERT_TRUE(writer->write_line(line).has_value());
    });
  }
  // The path is not moved, so each reopening must go on appending to the same file. Truncating it
  // would lose lines and fail the size check of 4 * 300 * 201 = 241200 bytes.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(file->reopen().has_value());
  for (auto& t : threads) t.join();

  const std::string all = slurp(path);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(THREADS * LINES * 201));
  for (std::size_t at = 0; at < all.size(); at += 201) {
    const std::string_view line(all.data() + at, 201);
    // In a whole line the first byte that differs from the first letter is the line feed at 200. A
    // line broken by another thread after 50 bytes would give 50.
    ASSERT_EQ(line.find_first_not_of(line[0]), 200u) << "torn line at byte " << at;
    ASSERT_EQ(line[200], '\n');
  }
}

}  // namespace
}  // namespace kivd
