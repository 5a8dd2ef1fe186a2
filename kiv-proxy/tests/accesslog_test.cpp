#include "kiv/proxy/accesslog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model_support.hpp"

namespace kiv::proxy::accesslog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::load_model;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AccessLogsTest : public ::testing::Test {
 protected:
  // The access logs of a configuration whose main context logs to each of `names`.
  std::shared_ptr<const AccessLogs> open(std::initializer_list<std::string_view> names) {
    std::string http;
    for (const std::string_view name : names) {
      http += "access_log " + dir_.file(name) + ";\n";
    }
    const auto model =
        load_model(dir_, "events {}\nhttp {\n" + http + "server { listen 8080; }\n}\n");
    if (!model) return nullptr;
    auto logs = AccessLogs::open(*model);
    EXPECT_TRUE(logs) << logs.error().message();
    return logs ? std::make_shared<const AccessLogs>(std::move(*logs)) : nullptr;
  }

  e2e::TempDir dir_;
};

TEST_F(AccessLogsTest, LinesWaitUntilTheBufferFillsOrIsFlushed) {
  const auto logs = open({"a.log"});
  ASSERT_TRUE(logs);
  const std::string path = dir_.file("a.log");

  // 32766 bytes and a line feed: one byte short of the threshold, so nothing is written.
  logs->write(path, std::string(32766, 'a'));
  EXPECT_EQ(fs::file_size(path), 0u);
  logs->flush_all();
  EXPECT_EQ(fs::file_size(path), 32767u);
  logs->flush_all();  // nothing pending: nothing more
  EXPECT_EQ(fs::file_size(path), 32767u);

  // A line that brings the buffer to exactly 32768 bytes goes out with it, at once.
  logs->write(path, "b");
  logs->write(path, std::string(32765, 'c'));
  EXPECT_EQ(fs::file_size(path), 32767u + 32768u);

  // A line longer than the buffer goes out whole.
  logs->write(path, std::string(70000, 'd'));
  EXPECT_EQ(fs::file_size(path), 32767u + 32768u + 70001u);
  const std::string text = read_file(path);
  EXPECT_EQ(text.substr(32767, 4), "b\ncc");
  EXPECT_EQ(text.back(), '\n');

  // A path without a writer takes nothing.
  logs->write(dir_.file("other.log"), "x");
  logs->flush_all();
  EXPECT_FALSE(fs::exists(dir_.file("other.log")));
}

TEST_F(AccessLogsTest, LinesFromManyThreadsStayWholeAndInOrder) {
  const auto logs = open({"a.log"});
  ASSERT_TRUE(logs);
  const std::string path = dir_.file("a.log");
  constexpr int THREADS = 4;
  constexpr int LINES = 4000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < LINES; ++i) {
          logs->write(path, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                std::string(static_cast<std::size_t>(i % 97), '.'));
        }
      });
    }
  }
  logs->flush_all();

  std::istringstream in(read_file(path));
  std::vector<int> next(THREADS, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < THREADS) << line;
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << line;
    ASSERT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i) +
                        std::string(static_cast<std::size_t>(i % 97), '.'));
    next[static_cast<std::size_t>(t)] += 1;
    ++count;
  }
  EXPECT_EQ(count, THREADS * LINES);
}

TEST_F(AccessLogsTest, TheFlusherWritesAtOnceThenEveryPeriodAndKeepsTheWritersAlive) {
  auto logs = open({"a.log", "b.log"});
  ASSERT_TRUE(logs);
  const std::string a = dir_.file("a.log");
  const std::string b = dir_.file("b.log");
  {
    asio::io_context context(1);
    logs->write(a, "one");
    AccessLogs::spawn_flusher(logs, context.get_executor(), 5ms);
    // Its first tick comes as soon as it runs.
    context.poll();
    EXPECT_EQ(read_file(a), "one\n");

    // Later ticks write what came meanwhile, in every file.
    logs->write(a, "two");
    logs->write(b, "three");
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (read_file(b).empty() && std::chrono::steady_clock::now() < guard) {
      context.run_one_for(1s);
    }
    EXPECT_EQ(read_file(a), "one\ntwo\n");
    EXPECT_EQ(read_file(b), "three\n");

    // The flusher holds its own share: the writers outlive this one, and write out what they
    // hold when the event loop ends with the flusher.
    logs->write(a, "four");
    logs.reset();
    EXPECT_EQ(read_file(a), "one\ntwo\n");
  }
  EXPECT_EQ(read_file(a), "one\ntwo\nfour\n");

  // Without an access log nothing is started.
  const auto none = open({});
  ASSERT_TRUE(none);
  asio::io_context context(1);
  AccessLogs::spawn_flusher(none, context.get_executor());
  EXPECT_EQ(context.poll(), 0u);
}

// The last moments of a process: a retired generation's writers are never destroyed when the
// main thread returns, so what they hold must be written when the process shuts down, and
// whatever its connections log afterwards must not wait for a flush that never comes.
TEST_F(AccessLogsTest, TheExitFlushReachesEveryGenerationAndWritesLaterLinesAtOnce) {
  const auto retired = open({"old.log"});
  const auto current = open({"new.log"});
  ASSERT_TRUE(retired && current);
  const std::string old_path = dir_.file("old.log");
  const std::string new_path = dir_.file("new.log");
  // In a child process, which ends without running any destructor.
  EXPECT_EXIT(
      {
        retired->write(old_path, "old");
        current->write(new_path, "new");
        flush_for_exit();
        retired->write(old_path, "late");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(old_path), "old\nlate\n");
  EXPECT_EQ(read_file(new_path), "new\n");
}

TEST_F(AccessLogsTest, ErrorLinesAreWrittenAtOnceWithTheProcessIdTwice) {
  const std::string path = dir_.file("error.log");
  const auto model =
      load_model(dir_, "events {}\nhttp { server { listen 8080; error_log " + path + "; } }\n");
  ASSERT_TRUE(model);
  auto logs = ErrorLogs::open(*model);
  ASSERT_TRUE(logs) << logs.error().message();
  const std::string pid = std::to_string(::getpid());

  EXPECT_TRUE(logs->write(path, "1970/01/01 00:00:05", "upstream timed out addr=10.0.0.5:8080"));
  EXPECT_EQ(read_file(path), "1970/01/01 00:00:05 [error] " + pid + "#" + pid +
                                 ": upstream timed out addr=10.0.0.5:8080\n");
  EXPECT_TRUE(logs->write(path, "1970/01/01 00:00:06", "again"));
  EXPECT_THAT(read_file(path), ::testing::EndsWith("\n1970/01/01 00:00:06 [error] " + pid + "#" +
                                                   pid + ": again\n"));
  EXPECT_FALSE(logs->write(dir_.file("other.log"), "1970/01/01 00:00:05", "lost"));
}

}  // namespace
}  // namespace kiv::proxy::accesslog
