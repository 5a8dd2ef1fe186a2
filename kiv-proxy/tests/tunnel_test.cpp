// The tunnel between a client's upgraded stream (in memory, scripted by the test) and an
// upstream connection (a loopback socket whose far end the test holds): half-closes pass from
// one side to the other with every byte in flight, failures end both sides, and the idle
// time-out still ends a tunnel that one side has half-closed.

#include "kiv/proxy/upstream/tunnel.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kiv/http/memory_stream.hpp"

namespace kiv::proxy::upstream {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

http::Task<void> connect_into(common::SocketAddr addr,
                              std::optional<kiv::Expected<Connection, UpstreamError>>& out) {
  out.emplace(co_await Connection::connect(addr, UpstreamTimeout{5}));
}

// Borrows everything from the test, which outlives it.
http::Task<void> run_tunnel(http::AnyStream& client, std::string client_leftover,
                            Connection& upstream, std::string upstream_leftover,
                            UpstreamTimeout idle, std::optional<TunnelEnd>& out) {
  out = co_await tunnel(client, std::move(client_leftover), upstream, std::move(upstream_leftover),
                        idle);
}

// Bytes that show where a piece went missing or came out of order.
std::string pattern(std::size_t size, char first) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(first + i % 23);
  return bytes;
}

// One tunnel and the far ends of its two connections, on the test's own io_context.
class Tunnel {
 public:
  Tunnel() {
    auto [stream, peer] = http::make_memory_stream(context_.get_executor());
    client_.emplace(std::move(stream));
    client_peer_ = std::move(peer);
    std::optional<kiv::Expected<Connection, UpstreamError>> connected;
    const common::SocketAddr addr(*common::IpAddr::parse("127.0.0.1"),
                                  acceptor_.local_endpoint().port());
    asio::co_spawn(context_, connect_into(addr, connected), asio::detached);
    run_until([&] { return connected.has_value(); });
    acceptor_.accept(far_);  // the kernel has completed it already
    if (!connected || !*connected) throw std::runtime_error("no upstream connection");
    upstream_.emplace(std::move(**connected));
  }

  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() {
    if (!end_) {
      client_->close();
      upstream_->close();
      run_until([&] { return end_.has_value(); });
    }
  }

  void start(UpstreamTimeout idle = UpstreamTimeout{30}, std::string client_leftover = {},
             std::string upstream_leftover = {}) {
    asio::co_spawn(context_,
                   run_tunnel(*client_, std::move(client_leftover), *upstream_,
                              std::move(upstream_leftover), idle, end_),
                   asio::detached);
  }

  // Runs the io_context until `done`, or for at most 5 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context_.restart();
      context_.run_for(5ms);
    }
    return true;
  }

  // The upstream's end of the connection, read without waiting: what has arrived goes to
  // `upstream_got_`; true once the end of the stream (or a reset) was read.
  bool upstream_ended() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(far_.native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        upstream_got_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return true;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

  // The upstream sends `bytes`, then shuts down its sending side when `shut` is set.
  void upstream_sends(std::string bytes, bool shut) {
    const std::string& kept = sent_.emplace_back(std::move(bytes));
    asio::async_write(far_, asio::buffer(kept), [this, shut](std::error_code, std::size_t) {
      std::error_code ignored;
      if (shut) far_.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // The upstream resets its connection.
  void upstream_resets() {
    far_.set_option(asio::socket_base::linger(true, 0));
    far_.close();
  }

  // Whether the client has read the end of the stream after exactly `bytes`; the client
  // reads in small steps, so that the tunnel's writes to it block now and then.
  bool client_received(const std::string& bytes) {
    return run_until([&] {
             client_peer_.set_window(16384);
             return client_peer_.send_shut() && client_peer_.output().size() >= bytes.size();
           }) &&
           client_peer_.output() == bytes;
  }
  // Whether the upstream has read the end of the stream after exactly `bytes`.
  bool upstream_received(const std::string& bytes) {
    return run_until([&] { return upstream_ended(); }) && upstream_got_ == bytes;
  }
  bool ended(TunnelEnd end) {
    return run_until([&] { return end_.has_value(); }) && *end_ == end;
  }

  // Everything is open to the tests: they script both far ends.
  asio::io_context context_{1};
  tcp::acceptor acceptor_{context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  tcp::socket far_{context_};
  std::string upstream_got_;
  std::list<std::string> sent_;  // what the upstream's writes in progress send
  std::optional<http::AnyStream> client_;
  http::MemoryPeer client_peer_;
  std::optional<Connection> upstream_;
  std::optional<TunnelEnd> end_;
};

// Whichever side ends its stream first, the other reads every byte it sent and then the end,
// and can still answer: its bytes, sent after it read the end, reach the side that ended
// first, and the end after them. Both connections then close.
TEST(TunnelTest, AHalfCloseReachesTheOtherSideAfterEveryByteAndTheAnswerStillComesBack) {
  struct Case {
    const char* what;
    bool client_first;
  };
  for (const Case& c : {Case{"the client shuts down its writing after its request", true},
                        Case{"the upstream ends first while the client still sends", false}}) {
    SCOPED_TRACE(c.what);
    Tunnel t;
    t.start(UpstreamTimeout{30}, "client leftover|", "upstream leftover|");
    // More than a socket buffer's worth each way, so that bytes are still on their way when
    // the end is read.
    const std::string request = pattern(700000, 'a');
    const std::string answer = pattern(900000, 'A');
    if (c.client_first) {
      t.client_peer_.send(request);
      t.client_peer_.send_eof();
      EXPECT_TRUE(t.upstream_received("client leftover|" + request));
      EXPECT_FALSE(t.client_peer_.send_shut());
      t.upstream_sends(answer, true);
      EXPECT_TRUE(t.client_received("upstream leftover|" + answer));
    } else {
      t.upstream_sends(answer, true);
      EXPECT_TRUE(t.client_received("upstream leftover|" + answer));
      EXPECT_FALSE(t.upstream_ended());
      t.client_peer_.send(request);
      t.client_peer_.send_eof();
      EXPECT_TRUE(t.upstream_received("client leftover|" + request));
    }
    EXPECT_TRUE(t.ended(TunnelEnd::Closed));
    EXPECT_EQ(t.client_peer_.writes_after_shutdown(), 0u);
  }
}

// A reset or a failed read on either side ends both at once, also when the other side has
// already half-closed: nothing waits for a side that can no longer finish.
TEST(TunnelTest, AFailureOnEitherSideEndsBoth) {
  enum class First { Nothing, ClientEnds, UpstreamEnds };
  struct Case {
    const char* what;
    First first;
    bool client_fails;  // else the upstream resets
  };
  for (const Case& c : {
           Case{"the client resets", First::Nothing, true},
           Case{"the upstream resets", First::Nothing, false},
           Case{"the upstream resets after the client ended its stream", First::ClientEnds, false},
           Case{"the client resets after the upstream ended its stream", First::UpstreamEnds, true},
       }) {
    SCOPED_TRACE(c.what);
    Tunnel t;
    t.start();
    if (c.first == First::ClientEnds) {
      t.client_peer_.send("bye");
      t.client_peer_.send_eof();
      EXPECT_TRUE(t.upstream_received("bye"));
    } else if (c.first == First::UpstreamEnds) {
      t.upstream_sends("bye", true);
      EXPECT_TRUE(t.client_received("bye"));
    }
    if (c.client_fails) {
      t.client_peer_.reset();
    } else {
      t.upstream_resets();
    }
    EXPECT_TRUE(t.ended(TunnelEnd::Failed));
    EXPECT_TRUE(t.client_peer_.closed());
    if (c.client_fails) {
      EXPECT_TRUE(t.run_until([&] { return t.upstream_ended(); }));
    }
  }
}

// A side that half-closed and then stays silent holds the tunnel only for the idle time-out.
TEST(TunnelTest, TheIdleTimeOutEndsAHalfClosedTunnel) {
  Tunnel t;
  t.start(UpstreamTimeout{1});
  t.client_peer_.send_eof();
  EXPECT_TRUE(t.upstream_received(""));
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.ended(TunnelEnd::Idle));
  EXPECT_GE(std::chrono::steady_clock::now() - from, 900ms);
  EXPECT_TRUE(t.client_peer_.closed());
}

}  // namespace
}  // namespace kiv::proxy::upstream
