// The loop's queue of exchanges whose client is to be watched: an entry is due after it has
// waited one whole tick (between one and two), oldest first, and an entry that leaves first,
// or whose loop goes, is never due.

#include "server/client_watch.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kiv/http/clock.hpp"

namespace {

using kiv::http::ManualClock;
using kiv::http::detail::WatchEntry;
using kiv::http::detail::WatchQueue;

struct Watched {
  std::string name;
  std::vector<std::string>* log;
  WatchEntry entry{&Watched::due, this};
  static void due(void* self) noexcept {
    auto* w = static_cast<Watched*>(self);
    w->log->push_back(w->name);
  }
};

struct Loop {
  asio::io_context context{1};
  ManualClock clock;
  WatchQueue& queue = WatchQueue::of(context.get_executor());
  void settle() {
    context.restart();
    while (context.poll() > 0) {
    }
  }
  void tick() {
    clock.advance(WatchQueue::TICK);
    settle();
  }
};

TEST(WatchQueue, EntriesAreDueAfterOneWholeTickOldestFirst) {
  Loop loop;
  std::vector<std::string> log;
  Watched a{"a", &log}, b{"b", &log}, c{"c", &log}, gone{"gone", &log};
  // An idle queue starts a tick with its first entry, which is due at that tick's end; an
  // entry that joins a tick already running waits for the end of the next one.
  loop.queue.enlist(a.entry, &loop.clock);
  loop.queue.enlist(gone.entry, &loop.clock);
  loop.queue.enlist(a.entry, &loop.clock);  // already listed: no second place
  loop.clock.advance(WatchQueue::TICK - std::chrono::milliseconds(1));
  loop.settle();
  EXPECT_TRUE(log.empty()) << "not a whole tick yet";
  loop.tick();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  EXPECT_FALSE(a.entry.listed());
  EXPECT_TRUE(gone.entry.listed());
  loop.queue.enlist(b.entry, &loop.clock);
  gone.entry.leave();  // its exchange ended in time
  loop.tick();
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  loop.queue.enlist(c.entry, &loop.clock);
  {
    Watched dropped{"dropped", &log};  // a connection that goes while listed
    loop.queue.enlist(dropped.entry, &loop.clock);
  }
  loop.tick();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
  loop.tick();
  loop.tick();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
  // Due once only; listed again by a later exchange, on a queue idle again.
  loop.queue.enlist(a.entry, &loop.clock);
  loop.tick();
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a"}));
}

// Nothing is left behind for a clock or a loop that goes first: the queue keeps no wait with
// a manual clock once it is empty, and a loop shut down with entries listed lets them go.
TEST(WatchQueue, OutlivesNeitherItsClockNorItsEntries) {
  std::vector<std::string> log;
  {
    auto context = std::make_unique<asio::io_context>(1);
    auto clock = std::make_unique<ManualClock>();
    WatchQueue& queue = WatchQueue::of(context->get_executor());
    Watched a{"a", &log};
    queue.enlist(a.entry, clock.get());
    a.entry.leave();
    clock.reset();
    context.reset();
  }
  {
    std::unique_ptr<Watched> a(new Watched{"a", &log});
    auto context = std::make_unique<asio::io_context>(1);
    ManualClock clock;
    WatchQueue::of(context->get_executor()).enlist(a->entry, &clock);
    context.reset();
    EXPECT_FALSE(a->entry.listed());
    a.reset();
  }
  EXPECT_TRUE(log.empty());
}

}  // namespace
