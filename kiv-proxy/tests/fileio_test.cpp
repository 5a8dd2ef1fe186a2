#include "kiv/proxy/server/fileio.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pipe_support.hpp"
#include "support/temp_dir.hpp"

namespace kiv::proxy::fileio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `task` on a fresh event loop to its end and gives its result.
template <class T>
T run(http::Task<T> task) {
  asio::io_context context;
  std::optional<T> result;
  asio::co_spawn(context, std::move(task), [&](std::exception_ptr error, T value) {
    ASSERT_EQ(error, nullptr);
    result.emplace(std::move(value));
  });
  context.run();
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

common::UniqueFd open_read(const std::string& path) {
  return common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(FileIoTest, InlineCallsRunInPlaceAndNeverFail) {
  const FileIo io(0, 1);
  EXPECT_TRUE(io.is_inline());
  EXPECT_EQ(io.timeout(), std::nullopt);
  auto task = [](FileIo gate) -> http::Task<std::thread::id> {
    // More calls than permits: inline mode takes none.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await gate.run_sync([] { return 1; });
      EXPECT_EQ(r, 1);
    }
    auto r = co_await gate.run_sync([] { return std::this_thread::get_id(); });
    co_return *r;
  };
  EXPECT_EQ(run(task(io)), std::this_thread::get_id());
}

TEST(FileIoTest, PooledCallsRunOnTheBlockingPool) {
  const FileIo io(5, 0);
  EXPECT_FALSE(io.is_inline());
  EXPECT_EQ(io.timeout(), 5s);
  auto task = [](FileIo gate) -> http::Task<std::thread::id> {
    auto r = co_await gate.run_sync([] { return std::this_thread::get_id(); });
    co_return *r;
  };
  EXPECT_NE(run(task(io)), std::this_thread::get_id());
}

// One permit and a timeout of 1 s: a call that hangs holds its permit after its caller got
// TimedOut, so calls behind it get Overloaded until it really ends.
// Without a permit limit, a file system that stopped answering holds every pool thread: the
// calls behind them queue only up to a bound (then Overloaded at once), and a queued call
// whose caller gave up is dropped unrun once a thread frees up.
TEST(FileIoTest, QueuedCallsAreBoundedAndDroppedOnceAbandoned) {
  const FileIo io(1, 0);
  asio::io_context context;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::vector<std::optional<kiv::Expected<int, FileIoError>>> hung(detail::MAX_POOL_THREADS);
  std::vector<std::optional<kiv::Expected<int, FileIoError>>> queued(detail::MAX_QUEUED_CALLS);
  std::optional<kiv::Expected<int, FileIoError>> refused;
  Clock::duration refused_took{};

  auto call = [](FileIo gate, std::function<int()> work,
                 std::optional<kiv::Expected<int, FileIoError>>& out) -> http::Task<void> {
    out = co_await gate.run_sync(std::move(work));
  };
  std::atomic<std::size_t> hanging{0};
  for (auto& out : hung) {
    auto hang = [released, &hanging] {
      ++hanging;
      released.wait();
      return 1;
    };
    asio::co_spawn(context, call(io, std::move(hang), out), asio::detached);
  }
  // The calls that hang hold every thread before the others queue: on a busy machine the
  // threads start late, and calls still queued behind them would count against the bound.
  const auto hung_by = Clock::now() + 10s;
  while (hanging.load() < hung.size() && Clock::now() < hung_by) {
    context.poll();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(hanging.load(), hung.size());
  for (auto& out : queued) {
    asio::co_spawn(context,
                   call(
                       io, [&ran] { return ++ran; }, out),
                   asio::detached);
  }
  const auto start = Clock::now();
  asio::co_spawn(
      context,
      [&]() -> http::Task<void> {
        co_await call(
            io, [&ran] { return ++ran; }, refused);
        refused_took = Clock::now() - start;
      },
      asio::detached);
  context.run();  // every caller has its answer: the pool's threads still hang

  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, std::unexpected(FileIoError::Overloaded));
  EXPECT_LT(refused_took, 500ms);
  for (const auto& out : queued) {
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, std::unexpected(FileIoError::TimedOut));
  }
  release.set_value();
  // The freed threads work through the queue without running what nobody waits for.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ran.load(), 0);
}

// A pooled call whose task is cancelled returns at once, whether it waits for its permit or
// for the pool; the abandoned call finishes on its own and keeps its permit until then, and a
// permit the waiter would have had goes to the next caller.
TEST(FileIoTest, ACancelledCallReturnsAtOnce) {
  const FileIo io(100, 1);
  asio::io_context context;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> begin;
  std::future<void> begun = begin.get_future();
  std::atomic<int> ran{0};

  std::optional<kiv::Expected<int, FileIoError>> running, waiting, after;
  auto call = [](FileIo gate, std::function<int()> work,
                 std::optional<kiv::Expected<int, FileIoError>>& out) -> http::Task<void> {
    out = co_await gate.run_sync(std::move(work));
  };
  asio::cancellation_signal cancel_running, cancel_waiting;
  auto hang = [released, &begin]() {
    begin.set_value();
    released.wait();
    return 1;
  };
  asio::co_spawn(context, call(io, std::move(hang), running),
                 asio::bind_cancellation_slot(cancel_running.slot(), asio::detached));
  asio::co_spawn(context,
                 call(
                     io, [&ran] { return ++ran, 2; }, waiting),
                 asio::bind_cancellation_slot(cancel_waiting.slot(), asio::detached));
  context.poll();
  begun.wait();  // on the pool
  ASSERT_FALSE(running || waiting);

  const auto start = Clock::now();
  cancel_waiting.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, std::unexpected(FileIoError::Cancelled));
  cancel_running.emit(asio::cancellation_type::terminal);
  context.restart();
  context.poll();
  ASSERT_TRUE(running);
  EXPECT_EQ(*running, std::unexpected(FileIoError::Cancelled));
  EXPECT_LT(Clock::now() - start, 1s);

  // The abandoned call still holds the only permit; once it ends, the next call gets it.
  asio::co_spawn(context,
                 call(
                     io, [] { return 3; }, after),
                 asio::detached);
  context.restart();
  context.poll();
  EXPECT_FALSE(after);
  release.set_value();
  context.restart();
  context.run_for(5s);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 3);
  EXPECT_EQ(ran.load(), 0) << "the cancelled waiter's call never ran";
}

TEST(FileIoTest, OverloadedAndTimedOutWithOnePermit) {
  const FileIo io(1, 1);
  asio::io_context context;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto hung = std::make_shared<int>(7);
  std::weak_ptr<int> hung_result = hung;

  struct Outcome {
    std::optional<kiv::Expected<int, FileIoError>> result;
    Clock::duration took{};
  };
  Outcome first, second, third, fourth;
  const auto start = Clock::now();

  auto call = [](FileIo gate, std::function<int()> work, Outcome& out,
                 Clock::time_point from) -> http::Task<void> {
    auto r = co_await gate.run_sync(std::move(work));
    out.result = r;
    out.took = Clock::now() - from;
  };
  // Owns `hung` until the pool drops it after the call.
  auto hang = [released, hung]() {
    released.wait();
    return 1;
  };
  hung.reset();
  asio::co_spawn(context, call(io, std::move(hang), first, start), asio::detached);
  asio::co_spawn(context,
                 call(
                     io, [] { return 2; }, second, start),
                 asio::detached);
  // After both have given up: the hung call still holds the only permit.
  asio::steady_timer later(context, 1500ms);
  later.async_wait([&](std::error_code) {
    asio::co_spawn(context,
                   call(
                       io, [] { return 3; }, third, Clock::now()),
                   asio::detached);
  });
  // Once it has ended, its permit is free again.
  asio::steady_timer end(context, 2800ms);
  end.async_wait([&](std::error_code) { release.set_value(); });
  asio::steady_timer settled(context, 3000ms);
  settled.async_wait([&](std::error_code) {
    asio::co_spawn(context,
                   call(
                       io, [] { return 4; }, fourth, Clock::now()),
                   asio::detached);
  });
  context.run();

  ASSERT_TRUE(first.result && second.result && third.result && fourth.result);
  EXPECT_EQ(*first.result, std::unexpected(FileIoError::TimedOut));
  EXPECT_GE(first.took, 1s);
  EXPECT_LT(first.took, 1400ms);
  EXPECT_EQ(*second.result, std::unexpected(FileIoError::Overloaded));
  EXPECT_GE(second.took, 1s);
  EXPECT_EQ(*third.result, std::unexpected(FileIoError::Overloaded));
  EXPECT_GE(third.took, 1s);
  EXPECT_EQ(*fourth.result, 4);
  EXPECT_LT(fourth.took, 500ms);
  // The abandoned call's result was dropped when it ended.
  EXPECT_TRUE(hung_result.expired());
  EXPECT_EQ(name(FileIoError::TimedOut), "TimedOut");
  EXPECT_EQ(name(FileIoError::Overloaded), "Overloaded");
}

TEST(ChunksTest, ReadsSeeksShortReadsAndTheEnd) {
  e2e::TempDir dir;
  const std::string path = dir.write("f", "abcdefghij");
  for (const std::uint64_t timeout : {0, 5}) {
    SCOPED_TRACE(timeout);
    auto task = [](std::string path, FileIo io) -> http::Task<std::vector<std::string>> {
      Chunks chunks(open_read(path), io);
      std::vector<std::string> got;
      auto take = [&](auto r) {
        EXPECT_TRUE(r.has_value());
        if (r && *r) got.push_back(**r);
        if (r && !*r) got.push_back("error: " + r->error().message());
      };
      take(co_await chunks.next(0));
      take(co_await chunks.next(4));
      take(co_await chunks.next(100));  // fewer bytes than asked: not yet the end
      take(co_await chunks.next(100));  // the end
      auto sought = co_await chunks.seek(2);
      EXPECT_TRUE(sought && *sought);
      take(co_await chunks.next(3));
      EXPECT_TRUE(chunks.has_file());
      co_return got;
    };
    EXPECT_EQ(run(task(path, FileIo(timeout, 1))),
              (std::vector<std::string>{"", "abcd", "efghij", "", "cde"}));
  }
}

// A pooled read that hangs (a named pipe with no writer data) times out and keeps the file:
// every later call on the reader gives the lost-file error and touches nothing.
TEST(ChunksTest, AReadThatTimesOutLosesTheFile) {
  testing::HangingPipe pipe;
  ASSERT_TRUE(pipe.ready());
  common::UniqueFd& reader = pipe.reader;
  common::UniqueFd& writer = pipe.writer;
  auto task = [](common::UniqueFd fd) -> http::Task<std::vector<std::string>> {
    Chunks chunks(std::move(fd), FileIo(1, 1));
    std::vector<std::string> got;
    auto first = co_await chunks.next(10);
    got.push_back(first ? "read" : std::string(name(first.error())));
    EXPECT_FALSE(chunks.has_file());
    auto second = co_await chunks.next(10);
    got.push_back(second && !*second ? second->error().message() : "?");
    auto third = co_await chunks.seek(0);
    got.push_back(third && !*third ? third->error().message() : "?");
    co_return got;
  };
  EXPECT_EQ(run(task(std::move(reader))),
            (std::vector<std::string>{"TimedOut", std::string(LOST_FILE), std::string(LOST_FILE)}));
  // Lets the abandoned read end on its pool thread.
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
}

// The text of a read of a shared file: its bytes, or what failed.
http::Task<std::string> read_text(FileIo io, std::shared_ptr<const common::UniqueFd> file,
                                  std::uint64_t offset, std::size_t length) {
  auto r = co_await read_shared_at(io, file, offset, length, server::PieceBuffer::take());
  if (!r) co_return std::string(name(r.error()));
  if (!*r) co_return "error: " + r->error().message();
  co_return std::string((*r)->bytes());
}

// A file that several holders share is read at the offsets asked, a piece at most, without
// moving its position, in place and on the pool alike.
TEST(ReadSharedAtTest, ReadsAtTheOffsetsAskedWithoutMovingTheFile) {
  e2e::TempDir dir;
  std::string content(server::PIECE_BYTES + 100, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  const auto file = std::make_shared<const common::UniqueFd>(open_read(dir.write("f", content)));
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {2, 3, content.substr(2, 3)},
      {0, 2 * server::PIECE_BYTES, content.substr(0, server::PIECE_BYTES)},
      {server::PIECE_BYTES, 1000, content.substr(server::PIECE_BYTES)},
      {content.size(), 10, ""},
      {3, 0, ""},
  };
  for (const std::uint64_t timeout : {0, 5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message()
                   << "timeout " << timeout << ", offset " << c.offset << ", length " << c.length);
      EXPECT_EQ(run(read_text(FileIo(timeout, 1), file, c.offset, c.length)), c.want);
    }
  }
  EXPECT_EQ(::lseek(file->get(), 0, SEEK_CUR), 0);
}

// A read the gate refuses (here no permit in time) leaves the file to its holders: once the
// permit is back the next read gets its bytes.
TEST(ReadSharedAtTest, ARefusedReadKeepsTheFile) {
  e2e::TempDir dir;
  const auto file = std::make_shared<const common::UniqueFd>(open_read(dir.write("f", "abcdef")));
  const FileIo io(1, 1);
  asio::io_context context;
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Holds the only permit until released.
  auto occupy = [](FileIo gate, std::shared_future<void> until) -> http::Task<void> {
    auto hang = [until] {
      until.wait();
      return 0;
    };
    co_await gate.run_sync(std::move(hang));
  };
  auto reads =
      [](FileIo gate, std::shared_ptr<const common::UniqueFd> f,
         std::shared_ptr<std::promise<void>> let_go) -> http::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    got.push_back(co_await read_text(gate, f, 1, 3));
    let_go->set_value();
    got.push_back(co_await read_text(gate, f, 1, 3));
    co_return got;
  };
  std::optional<std::vector<std::string>> got;
  asio::co_spawn(context, occupy(io, released), asio::detached);
  asio::co_spawn(
      context, reads(io, file, release),
      [&](std::exception_ptr, std::vector<std::string> value) { got = std::move(value); });
  context.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<std::string>{"Overloaded", "bcd"}));
}

}  // namespace
}  // namespace kiv::proxy::fileio
