// A plain HTTP/1.1 connection idle after an answer parks: no task of its own, a record and a
// readiness wait. These tests wait until it has parked (the Parked counter) and check that it
// goes on as a connection waiting in its task would: its next request is answered with its
// counts kept, the keep-alive time-out closes it, a stop closes it at once, a reload lets one
// more request through within the grace and closes it after that, and the end of its thread's
// loop closes and frees it.

#include "server/parking.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "kiv/core/shutdown.hpp"
#include "kiv/proxy/server/stub.hpp"
#include "serving_support.hpp"

namespace kiv::proxy::server {
namespace {

using namespace std::chrono_literals;
using test_support::Client;
using test_support::eventually;
using test_support::ServedListener;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view GET = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

std::string conf(std::string_view http = "") {
  return "events { }\nhttp {\n" + std::string(http) +
         "  server { listen 127.0.0.1:1; location / { return 200 \"ok\"; } }\n}\n";
}

std::uint64_t parked() { return stub::read(stub::Counter::Parked); }

// Waits until `count` connections of this process are parked.
bool parked_are(std::uint64_t count) {
  return eventually([count] { return parked() == count; });
}

// One request and its answer, which must keep the connection.
void answered_and_kept(Client& client) {
  ASSERT_TRUE(client.send(GET));
  const std::optional<std::string> answer = client.response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*answer, Not(HasSubstr("Connection: close")));
}

// Parked between every two requests, the connection is answered each time, still counts among
// the open connections (for `worker_connections` and the drain), and `keepalive_requests`
// counts across the parks: the third answer is the last.
TEST(ParkingTest, AParkedConnectionComesBackWithItsCounts) {
  const std::uint64_t before = parked();
  ServedListener served(conf("  keepalive_requests 3;\n"));
  ASSERT_TRUE(served.ok());
  Client client(served.port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(answered_and_kept(client));
    ASSERT_TRUE(parked_are(before + 1));
    // The task that parked gives its share back once it has unwound.
    EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 1; }));
  }
  ASSERT_TRUE(client.send(GET));
  const std::optional<std::string> last = client.response();
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(*last, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*last, HasSubstr("Connection: close"));
  EXPECT_TRUE(client.closed());
  { const Client gone = std::move(client); }
  EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 0; }));
  EXPECT_TRUE(parked_are(before));
}

// The keep-alive time-out (the wait for the next head) closes a parked connection, and a
// client that sends only part of a head after the park is closed by the same deadline.
TEST(ParkingTest, TheKeepAliveTimeOutClosesAParkedConnection) {
  const std::uint64_t before = parked();
  ServedListener served(conf("  keepalive_timeout 1;\n"));
  ASSERT_TRUE(served.ok());
  Client silent(served.port());
  Client partial(served.port());
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(silent));
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(partial));
  ASSERT_TRUE(parked_are(before + 2));
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(partial.closed());
  EXPECT_TRUE(parked_are(before));
  { const Client gone = std::move(partial); }
  EXPECT_TRUE(eventually([&] { return served.server()->active_connections() == 0; }));
}

// A stop closes a parked connection at once, and the loop, which waits for its connections,
// ends with it.
TEST(ParkingTest, AStopClosesAParkedConnectionAtOnce) {
  const std::uint64_t before = parked();
  ServedListener served(conf());
  ASSERT_TRUE(served.ok());
  Client client(served.port());
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(client));
  ASSERT_TRUE(parked_are(before + 1));
  served.stop();
  EXPECT_TRUE(client.closed(10s));
  EXPECT_TRUE(parked_are(before));
  ASSERT_TRUE(eventually([&] { return served.loop_ended(); }, 10s));
  served.join();
}

// At a reload a parked connection gets the idle grace: a request it sends then is answered as
// its last. One that sends nothing is closed when the grace ends, so that neither holds the old
// generation.
TEST(ParkingTest, AReloadLetsOneMoreRequestThroughAndThenCloses) {
  const std::uint64_t before = parked();
  ServedListener served(conf());
  ASSERT_TRUE(served.ok());
  Client next(served.port());
  Client silent(served.port());
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(next));
  ASSERT_NO_FATAL_FAILURE(answered_and_kept(silent));
  ASSERT_TRUE(parked_are(before + 2));
  served.stop(core::shutdown::Reason::Replaced);
  ASSERT_TRUE(next.send(GET));
  const std::optional<std::string> last = next.response();
  ASSERT_TRUE(last.has_value());
  EXPECT_THAT(*last, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*last, HasSubstr("Connection: close"));
  EXPECT_TRUE(next.closed(10s));
  EXPECT_TRUE(silent.closed(10s));
  // Ends the lingering closes of the server.
  { const Client gone = std::move(next); }
  { const Client gone = std::move(silent); }
  ASSERT_TRUE(eventually([&] { return served.loop_ended(); }, 10s));
  served.join();
  EXPECT_EQ(parked(), before);
}

// A connection still parked when its thread's loop is destroyed is closed, and its record
// freed (the leak check of the sanitizer build sees it otherwise), with its share of the open
// connections.
TEST(ParkingTest, TheEndOfTheLoopClosesAndFreesAParkedConnection) {
  const std::uint64_t before = parked();
  e2e::TempDir dir;
  const std::shared_ptr<ProxyServer> server =
      test_support::make_server(test_support::load_model(dir, conf()));
  ASSERT_NE(server, nullptr);
  std::optional<Client> client;
  {
    asio::io_context context(1);
    core::shutdown::Sender stop;
    const core::shutdown::Link link(stop.receiver(), context);
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    client.emplace(acceptor.local_endpoint().port());
    ASSERT_TRUE(client->connected());
    asio::ip::tcp::endpoint peer;
    http::TcpStream::Socket socket(context.get_executor());
    acceptor.accept(socket, peer);
    server->live()->fetch_add(1);  // the accept loop's share, which the task gives back
    asio::co_spawn(context,
                   ProxyServer::serve_connection(server, std::move(socket), peer, link.watch()),
                   [&server](const std::exception_ptr& error) {
                     EXPECT_EQ(error, nullptr);
                     server->live()->fetch_sub(1);
                   });
    ASSERT_TRUE(client->send(GET));
    // One thread serves and watches: the loop runs until the connection has parked.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (parked() != before + 1 && std::chrono::steady_clock::now() < deadline) {
      context.run_one_for(10ms);
    }
    ASSERT_EQ(parked(), before + 1);
    EXPECT_EQ(server->active_connections(), 1u);
    const std::optional<std::string> answer = client->response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(parked(), before);
  EXPECT_EQ(server->active_connections(), 0u);
  EXPECT_TRUE(client->closed());
}

}  // namespace
}  // namespace kiv::proxy::server
