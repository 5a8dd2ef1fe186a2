#include "kiv/core/shutdown.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace kiv::core::shutdown {
namespace {

using namespace std::chrono_literals;

// What one event loop saw of the stop.
struct Seen {
  std::atomic<int> woken{0};     // waits that completed
  std::atomic<int> callback{0};  // callback runs
};

asio::awaitable<void> wait_and_count(Watch watch, Seen& seen) {
  co_await watch.wait();
  seen.woken += 1;
}

// A serving thread in small: links `receiver` to its own loop, waits twice and holds a
// callback, and ends when the stop has reached it. `ready` is set once it waits.
void loop_thread(Receiver receiver, Seen& seen, std::promise<void>& ready) {
  asio::io_context context(1);
  {
    Link link(receiver, context);
    const Callback callback(link.watch(), [&seen] { seen.callback += 1; });
    asio::co_spawn(context, wait_and_count(link.watch(), seen), asio::detached);
    asio::co_spawn(context, wait_and_count(link.watch(), seen), asio::detached);
    asio::post(context, [&ready] { ready.set_value(); });
    context.run();
  }
}

TEST(Shutdown, ReachesEveryLinkedLoopOnce) {
  // Sending, and letting the sender go without sending, both stop the loops.
  for (const bool send : {true, false}) {
    SCOPED_TRACE(send ? "sent" : "sender gone");
    std::optional<Sender> sender(std::in_place);
    const Receiver receiver = sender->receiver();
    Seen seen[2];
    std::promise<void> ready[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back(loop_thread, receiver, std::ref(seen[i]), std::ref(ready[i]));
    }
    for (auto& r : ready) r.get_future().wait();
    EXPECT_FALSE(receiver.stopped());
    if (send) {
      sender->send();
      sender->send();  // a repeat changes nothing
    } else {
      sender.reset();
    }
    EXPECT_TRUE(receiver.stopped());
    for (auto& t : threads) t.join();  // each loop ran out of work: its waits completed
    for (const Seen& s : seen) {
      EXPECT_EQ(s.woken, 2);
      EXPECT_EQ(s.callback, 1);
    }
  }
}

TEST(Shutdown, AStopSentEarlierIsSeenAtOnce) {
  Sender sender;
  const Receiver receiver = sender.receiver();
  sender.send();

  asio::io_context context(1);
  Link link(receiver, context);
  const Watch watch = link.watch();
  EXPECT_TRUE(watch.stopped());
  // A task that starts during a drain (a connection accepted late) must not wait for it.
  int ran = 0;
  const Callback callback(watch, [&ran] { ran += 1; });
  EXPECT_EQ(ran, 1);
  Seen seen;
  asio::co_spawn(context, wait_and_count(watch, seen), asio::detached);
  context.run();
  EXPECT_EQ(seen.woken, 1);
  EXPECT_EQ(ran, 1);
}

// The reason of the first stop is what every loop sees, whether its link was made before the
// stop (posted to it) or after (seen at once); a later send or the sender's end changes nothing.
TEST(Shutdown, EveryLoopSeesTheReasonOfTheFirstStop) {
  struct Case {
    const char* what;
    bool linked_before;
    Reason first;
  };
  const Case cases[] = {
      {"linked before a stop", true, Reason::Stop},
      {"linked before a replacement", true, Reason::Replaced},
      {"linked after a stop", false, Reason::Stop},
      {"linked after a replacement", false, Reason::Replaced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Sender> sender(std::in_place);
    const Receiver receiver = sender->receiver();
    asio::io_context context(1);
    std::optional<Link> link;
    if (c.linked_before) link.emplace(receiver, context);
    sender->send(c.first);
    sender->send(c.first == Reason::Stop ? Reason::Replaced : Reason::Stop);
    sender.reset();
    if (!link) link.emplace(receiver, context);
    std::optional<Reason> seen;
    const Callback callback(link->watch(), [&] { seen = link->watch().reason(); });
    context.run();
    EXPECT_EQ(seen, c.first);
    EXPECT_EQ(link->watch().reason(), c.first);
  }
}

TEST(Shutdown, CallbacksThatAreGoneDoNotRun) {
  Sender sender;
  asio::io_context context(1);
  Link link(sender.receiver(), context);
  int kept = 0;
  int dropped = 0;
  const Callback keep(link.watch(), [&kept] { kept += 1; });
  std::optional<Callback> drop(std::in_place, link.watch(), [&dropped] { dropped += 1; });
  // One that ends itself while it runs.
  std::optional<Callback> self;
  int self_ran = 0;
  self.emplace(link.watch(), [&self, &self_ran] {
    self_ran += 1;
    self.reset();
  });
  drop.reset();
  sender.send();
  context.run();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(self_ran, 1);
  EXPECT_FALSE(self.has_value());
}

TEST(Shutdown, ALinkThatEndedIsNotPostedTo) {
  Sender sender;
  {
    asio::io_context context(1);
    const Link link(sender.receiver(), context);
  }
  // The loop is gone: a post to it would touch freed memory.
  sender.send();
  EXPECT_TRUE(sender.receiver().stopped());
}

asio::awaitable<void> race_with_timer(Watch watch, bool& timer_won) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
  const auto result = co_await (watch.wait() || timer.async_wait(asio::use_awaitable));
  timer_won = result.index() == 1;
}

TEST(Shutdown, AWaitCancelledByTheOtherBranchEnds) {
  Sender sender;
  asio::io_context context(1);
  Link link(sender.receiver(), context);
  bool timer_won = false;
  asio::co_spawn(context, race_with_timer(link.watch(), timer_won), asio::detached);
  // Without the stop the timer wins, and the losing wait must end rather than wait again.
  context.run();
  EXPECT_TRUE(timer_won);
  EXPECT_FALSE(link.watch().stopped());
}

}  // namespace
}  // namespace kiv::core::shutdown
