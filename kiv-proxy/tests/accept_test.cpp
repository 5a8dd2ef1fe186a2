#include "kiv/proxy/server/accept.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "serving_support.hpp"

namespace kiv::proxy::server {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::eventually;
using test_support::ServedListener;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view GET = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(AcceptErrorsTest, ExhaustionPausesAndReportsAreBounded) {
  using Clock = AcceptErrors::Clock;
  const std::error_code emfile(EMFILE, std::system_category());
  const std::error_code other(EPERM, std::system_category());
  const std::error_code aborted(ECONNABORTED, std::system_category());
  struct Step {
    std::error_code ec;
    std::chrono::milliseconds at;
    std::chrono::milliseconds pause;
    bool report;
    std::uint64_t unreported;
  };
  const Step steps[] = {
      {emfile, 0ms, ACCEPT_PAUSE, true, 0},
      {emfile, 100ms, ACCEPT_PAUSE, false, 0},
      {std::error_code(ENFILE, std::system_category()), 200ms, ACCEPT_PAUSE, false, 0},
      {std::error_code(ENOBUFS, std::system_category()), 300ms, ACCEPT_PAUSE, false, 0},
      // An aborted connection is no failure: it neither pauses nor counts.
      {aborted, 400ms, 0ms, false, 0},
      {std::error_code(ENOMEM, std::system_category()), 1000ms, ACCEPT_PAUSE, true, 3},
      // Other failures go on at once, reported at the same bounded rate.
      {other, 1100ms, 0ms, false, 0},
      {other, 2000ms, 0ms, true, 1},
  };
  AcceptErrors errors;
  const Clock::time_point start = Clock::now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    const AcceptErrors::Step got = errors.failed(s.ec, start + s.at);
    EXPECT_EQ(got.pause, s.pause);
    EXPECT_EQ(got.report, s.report);
    EXPECT_EQ(got.unreported, s.unreported);
  }
  EXPECT_TRUE(out_of_resources(emfile));
  EXPECT_FALSE(out_of_resources(other));
}

class AcceptLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { events_ = core::testing::capture_events(); }
  void TearDown() override { core::log::install(core::log::Subscriber{}); }

  static std::string conf(std::string_view events, std::string_view http = "") {
    return "events { " + std::string(events) + " }\nhttp {\n" + std::string(http) +
           "  server { listen 127.0.0.1:1; location / { return 200 \"ok\"; } }\n}\n";
  }

  // The events that hold `needle`.
  std::vector<std::string> matching(std::string_view needle) const {
    std::vector<std::string> out;
    for (const std::string& line : events_->events()) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::shared_ptr<core::testing::CapturingWriter> events_;
};

TEST_F(AcceptLoopTest, WorkerConnectionsAdmitsUpToTheLimitOfOpenConnections) {
  ServedListener served(conf("worker_connections 1;"));
  ASSERT_TRUE(served.ok());
  Client first(served.port());
  ASSERT_TRUE(first.send(GET));
  ASSERT_TRUE(first.response().has_value());

  // The first connection stays open: the second is closed at once, without an answer.
  Client second(served.port());
  ASSERT_TRUE(second.send(GET));
  EXPECT_TRUE(second.closed());
  const auto dropped = matching("worker_connections reached, dropping");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_THAT(dropped[0], StartsWith("DEBUG kiv_proxy::server: worker_connections reached, "
                                     "dropping peer=127.0.0.1:"));
  EXPECT_THAT(dropped[0], HasSubstr(" in_flight=1"));

  // Once it has closed, a new connection is admitted again.
  { Client gone = std::move(first); }
  ASSERT_TRUE(eventually([&] { return served.server()->active_connections() == 0; }));
  Client third(served.port());
  ASSERT_TRUE(third.send(GET));
  EXPECT_TRUE(third.response().has_value());
}

// Connections that arrive together are taken from the queue together, each still counted
// against the limit as it is taken: the first ones are served, the rest closed unanswered.
TEST_F(AcceptLoopTest, ABurstIsAdmittedUpToTheLimitInTheOrderItArrived) {
  ServedListener served(conf("worker_connections 3;"));
  ASSERT_TRUE(served.ok());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<Client>(served.port()));
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    // A dropped connection may be closed before its request goes: only the sending matters.
    const bool sent = clients[i]->send(GET);
    if (i < 3) {
      ASSERT_TRUE(sent);
      EXPECT_TRUE(clients[i]->response().has_value());
    } else {
      EXPECT_TRUE(clients[i]->closed());
    }
  }
  EXPECT_EQ(served.server()->active_connections(), 3u);
}

TEST_F(AcceptLoopTest, NoLimitWithZero) {
  ServedListener served(conf("worker_connections 0;"));
  ASSERT_TRUE(served.ok());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(served.port()));
    ASSERT_TRUE(clients.back()->send(GET));
    EXPECT_TRUE(clients.back()->response().has_value()) << i;
  }
  EXPECT_EQ(served.server()->active_connections(), 20u);
}

TEST_F(AcceptLoopTest, AStopClosesIdleConnectionsAndEndsTheLoop) {
  ServedListener served(conf(""));
  ASSERT_TRUE(served.ok());
  Client idle(served.port());
  ASSERT_TRUE(idle.send(GET));
  ASSERT_TRUE(idle.response().has_value());
  served.stop();
  // The connection has answered a request and waits for the next: it closes at once, and the
  // loop ends with it, long before its 30 s.
  EXPECT_TRUE(idle.closed(10s));
  { const Client gone = std::move(idle); }  // ends the lingering close of the server
  ASSERT_TRUE(eventually([&] { return served.loop_ended(); }, 10s));
  served.join();
  EXPECT_EQ(matching("INFO kiv_proxy::server: no longer accepting index=0").size(), 1u);
}

// A socket that stops listening under the loop (its address was disarmed, possibly before the
// loop took its duplicate) ends the loop quietly: no failure reports, no spinning until the
// stop arrives.
TEST_F(AcceptLoopTest, ASocketThatStopsListeningEndsTheLoopWithoutReports) {
  ServedListener served(conf(""));
  ASSERT_TRUE(served.ok());
  Client first(served.port());
  ASSERT_TRUE(first.send(GET));
  ASSERT_TRUE(first.response().has_value());
  ASSERT_EQ(::shutdown(served.listen_fd(), SHUT_RD), 0);
  ASSERT_TRUE(eventually([&] { return !matching("no longer accepting").empty(); }, 10s));
  EXPECT_TRUE(matching("accept failed").empty());
}

TEST_F(AcceptLoopTest, AConnectionMadeAfterTheStopIsServedAndToldToFinish) {
  ServedListener served(conf(""));
  ASSERT_TRUE(served.ok());
  served.stop();
  // Taken by the drain (or, should it come first, by the loop before it saw the stop): either
  // way it sees the stop, so its keep-alive ends once its grace is over instead of holding
  // the generation until the final cut.
  Client late(served.port());
  ASSERT_TRUE(late.send(GET));
  const auto answer = late.response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(late.closed(10s));
  { const Client gone = std::move(late); }
  served.join();
}

// CPU time of the calling process.
std::chrono::nanoseconds process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

TEST_F(AcceptLoopTest, OutOfDescriptorsThePausedLoopRecoversOnceSomeAreFree) {
  ServedListener served(conf(""));
  ASSERT_TRUE(served.ok());
  Client client(served.port());  // its socket exists before the descriptors run out
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(GET));
  // The answered connection proves the loop runs; now exhaust the descriptors and connect
  // once more, which the loop cannot accept.
  ASSERT_TRUE(client.response().has_value());

  // The sanitizer's check of a virtual call opens a pipe unless it has seen the type before:
  // without descriptors it would report the event's formatting as a fault of its own, and so
  // the cancellation handler of the connection's wait for its next request. A second request
  // sent once the connection waits idle makes both seen before the descriptors run out.
  KIV_ERROR("test", "formatting is checked once before the descriptors run out");
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(client.send(GET));
  ASSERT_TRUE(client.response().has_value());

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<common::UniqueFd> hog;
  const int pending = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pending, 0);
  common::UniqueFd pending_fd(pending);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(pending + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    const int fd = ::dup(pending);
    if (fd < 0) break;
    hog.emplace_back(fd);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(served.port());
  ASSERT_EQ(::connect(pending, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  // While the descriptors are out, the test checks nothing that needs one: see above.
  const bool failed = eventually([&] { return !matching("accept failed").empty(); });
  // The loop pauses between attempts instead of spinning on the failure.
  const auto cpu_before = process_cpu();
  std::this_thread::sleep_for(1s);
  const auto cpu_spent = process_cpu() - cpu_before;
  const std::vector<std::string> reports = matching("accept failed");
  hog.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(failed);
  EXPECT_LT(cpu_spent, 300ms);
  ASSERT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), 2u);
  EXPECT_THAT(reports[0],
              HasSubstr("ERROR kiv_proxy::server: accept failed err=Too many open files"));

  const char* request = GET.data();
  ASSERT_EQ(::send(pending, request, GET.size(), MSG_NOSIGNAL), static_cast<ssize_t>(GET.size()));
  char buffer[64] = {};
  pollfd p{pending, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ASSERT_GT(::recv(pending, buffer, sizeof buffer - 1, 0), 0);
  EXPECT_THAT(std::string(buffer), HasSubstr("HTTP/1.1 200 OK"));
}

}  // namespace
}  // namespace kiv::proxy::server
