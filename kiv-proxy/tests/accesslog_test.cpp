#include "kiv/proxy/accesslog.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <semaphore>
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

// Checks that `text` holds, for each of `threads` threads, the lines made by `line(t, i)` for i
// from 0 to `lines` - 1, whole and in order per thread, however the threads' lines are mixed;
// a line may start with other text before `marker` (an error line's time and process id).
void expect_every_line_whole_and_in_order(const std::string& text, int threads, int lines,
                                          const std::function<std::string(int, int)>& line,
                                          std::string_view marker = "thread ") {
  std::istringstream in(text);
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  std::string got;
  int count = 0;
  while (std::getline(in, got)) {
    const auto at = got.find(marker);
    ASSERT_NE(at, std::string::npos) << got.substr(0, 200);
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(got.c_str() + at, "thread %d line %d", &t, &i), 2) << got.substr(0, 200);
    ASSERT_TRUE(t >= 0 && t < threads) << got.substr(0, 200);
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << got.substr(0, 200);
    ASSERT_EQ(got.substr(at), line(t, i)) << "thread " << t << " line " << i;
    next[static_cast<std::size_t>(t)] += 1;
    ++count;
  }
  EXPECT_EQ(count, threads * lines);
}

// Rotation under load: while threads log, the file is renamed and reopened again and again.
// Every line lands whole in one of the files, none is lost or doubled, and each thread's lines
// keep their order across the files taken in the order they were rotated.
TEST_F(AccessLogsTest, LinesSurviveReopensWhileThreadsWrite) {
  const std::string access = dir_.file("access.log");
  const std::string errors = dir_.file("error.log");
  const auto model =
      load_model(dir_, "events {}\nhttp {\naccess_log " + access +
                           ";\nserver { listen 8080; error_log " + errors + "; }\n}\n");
  ASSERT_TRUE(model);
  auto access_logs = AccessLogs::open(*model);
  auto error_logs = ErrorLogs::open(*model);
  ASSERT_TRUE(access_logs && error_logs);
  constexpr int THREADS = 4;
  constexpr int LINES = 6000;
  // Mostly short lines, and now and then one longer than a thread's whole buffer.
  const auto line = [](int t, int i) {
    const std::size_t fill = i % 1000 == 999 ? 40000 : static_cast<std::size_t>(i % 97);
    return "thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(fill, '.');
  };
  struct Case {
    const char* what;
    std::string path;
    std::function<void(const std::string&)> write;
    std::function<bool()> reopen;
  };
  const Case cases[] = {
      {"access log", access, [&](const std::string& l) { access_logs->write(access, l); },
       [&] { return bool(access_logs->reopen()); }},
      {"error log", errors,
       [&](const std::string& l) { error_logs->write(errors, "1970/01/01 00:00:05", l); },
       [&] { return bool(error_logs->reopen()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> running{THREADS};
    std::vector<std::string> rotated;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < LINES; ++i) c.write(line(t, i));
          running.fetch_sub(1);
        });
      }
      // At least two rotations, whenever the threads end; at most a few hundred files.
      while ((running.load() > 0 || rotated.size() < 2) && rotated.size() < 300) {
        rotated.push_back(c.path + "." + std::to_string(rotated.size() + 1));
        fs::rename(c.path, rotated.back());
        ASSERT_TRUE(c.reopen());
      }
    }
    // The threads have ended, each writing out what it held.
    std::string text;
    for (const std::string& file : rotated) text += read_file(file);
    text += read_file(c.path);
    expect_every_line_whole_and_in_order(text, THREADS, LINES, line);
  }
}

// A thread's lines are written by that thread: at its flushes, when its buffer fills, and when
// it ends; another thread's flush leaves them alone. When the writer goes first, it writes out
// what every thread holds, and the threads that held lines end without touching it.
TEST_F(AccessLogsTest, EachThreadWritesItsOwnLines) {
  auto logs = open({"a.log"});
  ASSERT_TRUE(logs);
  const std::string path = dir_.file("a.log");
  std::binary_semaphore to_main{0};
  std::binary_semaphore to_thread{0};
  {
    std::jthread thread([&] {
      logs->write(path, "one");
      to_main.release();
      to_thread.acquire();
      logs->flush_all();
      to_main.release();
      to_thread.acquire();
      logs->write(path, "two");
    });
    to_main.acquire();
    logs->flush_all();  // the main thread holds nothing
    EXPECT_EQ(read_file(path), "");
    to_thread.release();
    to_main.acquire();
    EXPECT_EQ(read_file(path), "one\n");
    to_thread.release();
  }
  EXPECT_EQ(read_file(path), "one\ntwo\n");

  {
    std::jthread thread([&] {
      logs->write(path, "three");
      to_main.release();
      to_thread.acquire();
    });
    to_main.acquire();
    logs.reset();  // the last holder: the writer goes while the thread still lives
    EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
    to_thread.release();
  }
  EXPECT_EQ(read_file(path), "one\ntwo\nthree\n");
}

// A pipe does not keep a large write whole when others write to it too: lines longer than
// what a pipe takes at once, from several threads, still arrive whole.
TEST_F(AccessLogsTest, APipeGetsWholeLinesFromManyThreads) {
  const std::string path = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::fcntl(reader, F_SETFL, 0), 0);  // blocking reads from here on
  auto logs = open({"pipe"});
  ASSERT_TRUE(logs);
  std::string text;
  std::jthread drain([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(reader, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  });
  constexpr int THREADS = 4;
  constexpr int LINES = 150;
  const auto line = [](int t, int i) {
    return "thread " + std::to_string(t) + " line " + std::to_string(i) +
           std::string(static_cast<std::size_t>(3000 + (i * 997) % 9000),
                       static_cast<char>('a' + t));
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < LINES; ++i) logs->write(path, line(t, i));
      });
    }
  }
  logs.reset();  // closes the pipe's write end: the reader sees its end
  drain.join();
  ::close(reader);
  expect_every_line_whole_and_in_order(text, THREADS, LINES, line);
}

// The exit flush writes what threads that still run hold, and their later lines at once.
TEST_F(AccessLogsTest, TheExitFlushWritesWhatLiveThreadsHold) {
  const auto logs = open({"a.log"});
  ASSERT_TRUE(logs);
  const std::string path = dir_.file("a.log");
  // In a child process, which ends without running any destructor; the thread is its own.
  EXPECT_EXIT(
      {
        std::binary_semaphore appended{0};
        std::binary_semaphore flushed{0};
        bool late_at_once = false;
        std::thread thread([&] {
          logs->write(path, "held");
          appended.release();
          flushed.acquire();
          logs->write(path, "late");
          late_at_once = read_file(path) == "held\nlate\n";
        });
        appended.acquire();
        flush_for_exit();
        const bool held_written = read_file(path) == "held\n";
        flushed.release();
        thread.join();
        std::_Exit(held_written && late_at_once ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::proxy::accesslog
