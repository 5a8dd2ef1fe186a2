#include "kiv/proxy/upstream/relay.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "body_support.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/proxy/server/body.hpp"
#include "kiv/proxy/upstream/pool.hpp"

namespace kiv::proxy::upstream {

using server::body_channel;
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Framing = http::ResponseFraming;

using Read = server::testing::BodyRead;
using server::testing::read_body;

http::Task<void> connect_into(common::SocketAddr addr,
                              std::optional<kiv::Expected<Connection, UpstreamError>>& out) {
  out.emplace(co_await Connection::connect(addr, UpstreamTimeout{5}));
}

http::Task<void> read_into(Connection& conn, std::optional<std::string>& out) {
  std::string buffer(64, '\0');
  auto n = co_await conn.read_some(asio::buffer(buffer), UpstreamTimeout{5});
  out = n ? buffer.substr(0, *n) : "error: " + std::string(n.error().message());
}

// A connection as the relay holds it, and the fake upstream's end of it.
// The fake upstream's end is shared with the completions of its writes.
using Peer = std::shared_ptr<tcp::socket>;
struct Link {
  Connection conn;
  Peer peer;
};

std::uint64_t next_slot() {
  static std::atomic<std::uint64_t> slot{1000};
  return slot++;
}

// A fake upstream on 127.0.0.1 in the test's own io_context, and this thread's pool emptied of
// the group's connections before the io_context goes.
class UpstreamLoopback : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const PoolKey& key : {key_, other_key()}) {
      while (pool().take(key)) {
      }
    }
  }

  common::SocketAddr addr() const {
    return common::SocketAddr(*common::IpAddr::parse("127.0.0.1"),
                              acceptor_.local_endpoint().port());
  }
  // Another endpoint of the same group.
  PoolKey other_key() const {
    return PoolKey{.upstream = key_.upstream,
                   .addr = common::SocketAddr(*common::IpAddr::parse("127.0.0.2"), 80)};
  }

  // Runs the io_context until `done`, or until it has nothing left to do or 5 s have passed.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      context_.restart();
      if (context_.run_for(10ms) == 0 && context_.stopped()) return done();
    }
    return true;
  }

  Link link() {
    std::optional<kiv::Expected<Connection, UpstreamError>> connected;
    asio::co_spawn(context_, connect_into(addr(), connected), asio::detached);
    EXPECT_TRUE(run_until([&] { return connected.has_value(); }));
    auto peer = std::make_shared<tcp::socket>(context_);
    acceptor_.accept(*peer);  // the kernel has completed it already
    // A test cannot go on without it; gtest reports the exception as the test's failure.
    if (!connected || !*connected) {
      throw std::runtime_error(connected ? std::string((*connected).error().message())
                                         : "no connection within 5 s");
    }
    return Link{std::move(**connected), std::move(peer)};
  }

  // The upstream sends `bytes`, then closes its side when `close` is set.
  void upstream_sends(const Peer& peer, std::string bytes, bool close = false) {
    const std::string& kept = sent_.emplace_back(std::move(bytes));
    asio::async_write(*peer, asio::buffer(kept), [peer, close](std::error_code, std::size_t) {
      std::error_code ignored;
      if (close) peer->shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  // Whether the upstream's end finds the connection closed (by an end of stream or a reset),
  // skipping what was sent before.
  static bool upstream_sees_close(const Peer& peer) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(peer->native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  bool closes(const Peer& peer) {
    return run_until([&] { return upstream_sees_close(peer); });
  }

  asio::io_context context_{1};
  tcp::acceptor acceptor_{context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  PoolKey key_{.upstream = next_slot(), .addr = addr()};
  std::list<std::string> sent_;
};

class ConnPoolTest : public UpstreamLoopback {};

TEST_F(ConnPoolTest, OldestFirstWithinTheGroupLimit) {
  Link a = link();
  Link b = link();
  Link c = link();
  Link d = link();
  pool().put(key_, std::move(a.conn), 2);
  pool().put(key_, std::move(b.conn), 2);
  // The group is full: the third is closed, on this endpoint or another of the group.
  pool().put(key_, std::move(c.conn), 2);
  pool().put(other_key(), std::move(d.conn), 2);
  EXPECT_TRUE(closes(c.peer));
  EXPECT_TRUE(closes(d.peer));
  EXPECT_EQ(pool().idle(key_.upstream), 2u);
  EXPECT_FALSE(pool().take(other_key()));
  EXPECT_FALSE(pool().take(PoolKey{.upstream = next_slot(), .addr = addr()}));

  // Which connection came out shows at the upstream when it is closed.
  std::optional<Connection> first = pool().take(key_);
  ASSERT_TRUE(first);
  EXPECT_EQ(pool().idle(key_.upstream), 1u);
  first->close();
  EXPECT_TRUE(closes(a.peer));
  EXPECT_FALSE(upstream_sees_close(b.peer));

  std::optional<Connection> second = pool().take(key_);
  ASSERT_TRUE(second);
  second->close();
  EXPECT_TRUE(closes(b.peer));
  EXPECT_EQ(pool().idle(key_.upstream), 0u);
  EXPECT_FALSE(pool().take(key_));

  // Emptied, the group takes connections again up to its limit.
  Link e = link();
  pool().put(key_, std::move(e.conn), 2);
  EXPECT_EQ(pool().idle(key_.upstream), 1u);
  EXPECT_FALSE(upstream_sees_close(e.peer));
}

// Connections taken and put back by turns, and one in the middle of the queue ended by its
// upstream while it waits: the rest still come out oldest first, whatever the queue's storage
// did meanwhile (wrapped around, grown, closed a gap).
TEST_F(ConnPoolTest, OldestFirstAsConnectionsComeAndGo) {
  std::vector<Link> links;
  for (int i = 0; i < 7; ++i) links.push_back(link());
  const auto taken_is = [&](std::size_t expected) {
    SCOPED_TRACE(expected);
    std::optional<Connection> taken = pool().take(key_);
    ASSERT_TRUE(taken);
    taken->close();
    EXPECT_TRUE(closes(links[expected].peer));
  };
  for (std::size_t i = 0; i < 3; ++i) pool().put(key_, std::move(links[i].conn), 8);
  taken_is(0);
  for (std::size_t i = 3; i < 7; ++i) pool().put(key_, std::move(links[i].conn), 8);
  EXPECT_EQ(pool().idle(key_.upstream), 6u);

  links[3].peer->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(run_until([&] { return pool().idle(key_.upstream) == 5; }));
  EXPECT_TRUE(closes(links[3].peer));

  for (const std::size_t expected : std::initializer_list<std::size_t>{1, 2, 4, 5, 6}) {
    taken_is(expected);
  }
  EXPECT_FALSE(pool().take(key_));
}

TEST_F(ConnPoolTest, KeepsNothingWithLimitZeroOrAClosedConnection) {
  Link open = link();
  pool().put(key_, std::move(open.conn), 0);
  EXPECT_TRUE(closes(open.peer));

  Link closed = link();
  closed.conn.close();
  pool().put(key_, std::move(closed.conn), 4);

  EXPECT_EQ(pool().idle(key_.upstream), 0u);
  EXPECT_FALSE(pool().take(key_));
}

// An idle connection is watched while it waits: the upstream closing it or sending anything
// (a 408 before it closes, the late rest of an answer), or the idle time passing, takes it out
// of the pool and closes this side at once, rather than leaving it half closed until some
// request takes it and is handed what it holds. A connection taken is its taker's alone.
TEST_F(ConnPoolTest, AnIdleConnectionLeavesThePoolWhenTheUpstreamActsOrItIdlesTooLong) {
  enum class Upstream : std::uint8_t { Closes, Sends, Idles };
  struct Case {
    const char* name;
    Upstream does;
  };
  const Case cases[] = {
      {"the upstream closes", Upstream::Closes},
      {"the upstream sends a 408", Upstream::Sends},
      {"the idle time passes", Upstream::Idles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = this->link();
    const auto put_at = std::chrono::steady_clock::now();
    pool().put(key_, std::move(link.conn), 4, UpstreamTimeout{1});
    ASSERT_EQ(pool().idle(key_.upstream), 1u);
    if (c.does == Upstream::Closes) link.peer->shutdown(tcp::socket::shutdown_send);
    if (c.does == Upstream::Sends) {
      upstream_sends(link.peer, "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\n\r\n");
    }
    EXPECT_TRUE(run_until([&] { return pool().idle(key_.upstream) == 0; }));
    EXPECT_TRUE(closes(link.peer));
    EXPECT_FALSE(pool().take(key_));
    if (c.does == Upstream::Idles) {
      EXPECT_GE(std::chrono::steady_clock::now() - put_at, 900ms);
    } else {
      EXPECT_LT(std::chrono::steady_clock::now() - put_at, 900ms);
    }
  }

  Link link = this->link();
  pool().put(key_, std::move(link.conn), 4, UpstreamTimeout{1});
  std::optional<Connection> taken = pool().take(key_);
  ASSERT_TRUE(taken);
  // Past the idle time, and with bytes from the upstream, the connection stays open and its
  // bytes are the taker's to read.
  const auto past_idle = std::chrono::steady_clock::now() + 1500ms;
  run_until([&] { return std::chrono::steady_clock::now() >= past_idle; });
  upstream_sends(link.peer, "NEXT");
  std::optional<std::string> got;
  asio::co_spawn(context_, read_into(*taken, got), asio::detached);
  ASSERT_TRUE(run_until([&] { return got.has_value(); }));
  EXPECT_EQ(*got, "NEXT");
  EXPECT_FALSE(upstream_sees_close(link.peer));
}

class RelayTest : public UpstreamLoopback {
 protected:
  static constexpr std::uint64_t LIMIT = 4;

  // Hands `conn` to `finish` as a Relay outcome and starts a client that reads the body, or
  // `keep` pieces of it.
  void relay(Connection conn, Framing framing, std::uint64_t length, std::string leftover,
             UpstreamTimeout read_timeout = UpstreamTimeout{1}, bool reusable = true,
             std::size_t keep = SIZE_MAX) {
    auto [sender, receiver] = body_channel(context_.get_executor(), RELAY_CHANNEL_PIECES);
    BodyOutcome outcome;
    outcome.kind = BodyOutcome::Kind::Relay;
    outcome.connection = std::move(conn);
    outcome.leftover = std::move(leftover);
    outcome.framing = framing;
    outcome.length = length;
    outcome.reusable = reusable;
    outcome.sender.emplace(std::move(sender));
    finish(std::move(outcome), key_, LIMIT, read_timeout);
    asio::co_spawn(context_, read_body(streaming(std::move(receiver), std::nullopt), read_, keep),
                   asio::detached);
  }

  bool body_over() {
    return run_until([&] { return read_.over(); });
  }

  // The connection is back in the pool with nothing of the last response left on it: what
  // the upstream sends next is the first thing read.
  void expect_pooled_clean(const Peer& peer) {
    ASSERT_EQ(pool().idle(key_.upstream), 1u);
    std::optional<Connection> conn = pool().take(key_);
    ASSERT_TRUE(conn);
    upstream_sends(peer, "NEXT");
    std::optional<std::string> got;
    asio::co_spawn(context_, read_into(*conn, got), asio::detached);
    ASSERT_TRUE(run_until([&] { return got.has_value(); }));
    EXPECT_EQ(*got, "NEXT");
  }

  // The relay failed with `err`: one event, the body ended with it, the connection closed.
  void expect_failed(const Peer& peer, std::string_view err) {
    EXPECT_EQ(read_.error, err);
    EXPECT_FALSE(read_.ended);
    EXPECT_EQ(pool().idle(key_.upstream), 0u);
    EXPECT_TRUE(closes(peer));
    const std::vector<std::string> events = events_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("upstream body failed mid-stream"), std::string::npos) << events[0];
    EXPECT_NE(events[0].find(fmt::format("addr={}", key_.addr.to_string())), std::string::npos)
        << events[0];
    EXPECT_NE(events[0].find(fmt::format("err={}", err)), std::string::npos) << events[0];
  }

  std::shared_ptr<core::testing::CapturingWriter> events_ = core::testing::capture_events();
  Read read_;
};

// Bytes that differ from one position to the next, so that a piece out of place shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST_F(RelayTest, FinishSettlesTheConnectionOfACompleteExchange) {
  struct Case {
    const char* name;
    BodyOutcome::Kind kind;
    std::uint64_t limit;
    bool pooled;
  };
  const Case cases[] = {
      {"reusable", BodyOutcome::Kind::Reusable, 4, true},
      {"reusable with keepalive 0", BodyOutcome::Kind::Reusable, 0, false},
      // No tunnel is built: the connection must not stay open, nor be reused for HTTP.
      {"upgrade", BodyOutcome::Kind::Upgrade, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link = this->link();
    BodyOutcome outcome;
    outcome.kind = c.kind;
    outcome.connection = std::move(link.conn);
    outcome.leftover = "tunnel bytes";
    finish(std::move(outcome), key_, c.limit, UpstreamTimeout{1});
    EXPECT_EQ(pool().idle(key_.upstream), c.pooled ? 1u : 0u);
    if (c.pooled) {
      EXPECT_FALSE(upstream_sees_close(link.peer));
      EXPECT_TRUE(pool().take(key_));
    } else {
      EXPECT_TRUE(closes(link.peer));
    }
  }
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(RelayTest, FixedBodyInTheLeftoverIsRelayedWithoutARead) {
  // Nothing comes from the upstream: a read would wait out the time-out and fail the body.
  struct Case {
    const char* name;
    std::string leftover;
    bool pooled;
  };
  const Case cases[] = {
      {"exactly the body", "hello", true},
      // Bytes past the declared end: the upstream's framing cannot be trusted for another
      // exchange.
      {"more than the body", "helloEXTRA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ = Read();
    Link link = this->link();
    relay(std::move(link.conn), Framing::Length, 5, c.leftover);
    ASSERT_TRUE(body_over());
    EXPECT_EQ(read_.pieces, std::vector<std::string>{"hello"});
    EXPECT_TRUE(read_.ended);
    if (c.pooled) {
      expect_pooled_clean(link.peer);
    } else {
      EXPECT_TRUE(closes(link.peer));
      EXPECT_EQ(pool().idle(key_.upstream), 0u);
    }
  }
  EXPECT_TRUE(events_->events().empty());
}

// Bytes the upstream sends after a body, with its end or some time later, belong to no request:
// the connection is not kept, or leaves the pool as soon as they come. Either way it is closed
// and no request is handed them.
TEST_F(RelayTest, BytesAfterTheBodyKeepTheConnectionFromTheNextRequest) {
  struct Case {
    const char* name;
    Framing framing;
    std::uint64_t length;
    std::string body;  // as framed on the wire
    bool late;         // the surplus comes 100 ms after the body
  };
  const std::string surplus = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nstray";
  const Case cases[] = {
      {"fixed length, surplus with the body's end", Framing::Length, 5, "hello", false},
      {"fixed length, surplus later", Framing::Length, 5, "hello", true},
      {"chunked, surplus with the body's end", Framing::Chunked, 0, "5\r\nhello\r\n0\r\n\r\n",
       false},
      {"chunked, surplus later", Framing::Chunked, 0, "5\r\nhello\r\n0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ = Read();
    Link link = this->link();
    upstream_sends(link.peer, c.late ? c.body : c.body + surplus);
    relay(std::move(link.conn), c.framing, c.length, "");
    ASSERT_TRUE(body_over());
    EXPECT_EQ(read_.joined(), "hello");
    EXPECT_TRUE(read_.ended);
    if (c.late) {
      const auto until = std::chrono::steady_clock::now() + 100ms;
      run_until([&] { return std::chrono::steady_clock::now() >= until; });
      upstream_sends(link.peer, surplus);
    }
    EXPECT_TRUE(closes(link.peer));
    EXPECT_EQ(pool().idle(key_.upstream), 0u);
    EXPECT_FALSE(pool().take(key_));
  }
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(RelayTest, LongFixedBodyGoesInBoundedPiecesThenThePool) {
  const std::string body = pattern(300000);
  Link link = this->link();
  upstream_sends(link.peer, body.substr(1000));
  relay(std::move(link.conn), Framing::Length, body.size(), body.substr(0, 1000));
  ASSERT_TRUE(body_over());
  EXPECT_TRUE(read_.ended);
  EXPECT_EQ(read_.joined(), body);
  EXPECT_LE(read_.largest(), RELAY_PIECE_BYTES);
  expect_pooled_clean(link.peer);
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(RelayTest, ChunkedBodies) {
  struct Case {
    const char* name;
    std::string wire;      // what follows the head
    std::size_t leftover;  // how much of it the exchange had read already
    std::string body;      // what the client receives
    std::string error;     // how the body ends, when it fails
    bool close = false;    // the upstream closes after `wire`
  };
  const Case cases[] = {
      {"extension ignored", "5;name=value\r\nhello\r\n0\r\n\r\n", 0, "hello", ""},
      {"all in the leftover", "5\r\nhello\r\n0\r\n\r\n", 15, "hello", ""},
      {"sizes with spaces, capitals, a plus",
       " a \r\n0123456789\r\n+3\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", 3,
       "0123456789abc0123456789", ""},
      // The relay must read the trailers to their end, or they would start the next response.
      {"trailers", "3\r\nabc\r\n0\r\nx-a: 1\r\nx-b: 2\r\n\r\n", 14, "abc", ""},
      {"bare LF after data", "3\r\nabc\n0\r\n\r\n", 0, "abc", ""},
      {"data split across reads", "8\r\nabcdefgh\r\n0\r\n\r\n", 6, "abcdefgh", ""},
      {"other bytes after data", "3\r\nabcXY0\r\n\r\n", 0, "abc", "missing CRLF after chunk data"},
      {"negative size", "-1\r\n", 0, "", "bad chunk size"},
      {"size with 0x", "0x10\r\n", 0, "", "bad chunk size"},
      {"empty size line", "\r\n", 0, "", "bad chunk size"},
      {"size over 64 bits", "10000000000000000\r\n", 0, "", "bad chunk size"},
      {"size line too long", "5;" + std::string(9000, 'e') + "\r\n", 100, "",
       "chunk header too long"},
      {"closed mid-chunk", "5\r\nhel", 0, "hel", "upstream closed mid-response", true},
      {"closed before the last chunk", "3\r\nabc\r\n", 0, "abc", "upstream closed mid-response",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ = Read();
    events_ = core::testing::capture_events();
    Link link = this->link();
    if (c.leftover < c.wire.size() || c.close) {
      upstream_sends(link.peer, c.wire.substr(c.leftover), c.close);
    }
    relay(std::move(link.conn), Framing::Chunked, 0, c.wire.substr(0, c.leftover));
    ASSERT_TRUE(body_over());
    EXPECT_EQ(read_.joined(), c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(read_.ended);
      EXPECT_EQ(read_.error, std::nullopt);
      expect_pooled_clean(link.peer);
      EXPECT_TRUE(events_->events().empty());
    } else {
      expect_failed(link.peer, c.error);
    }
  }
}

TEST_F(RelayTest, SmallChunksAlreadyReadAreJoined) {
  Link link = this->link();
  relay(std::move(link.conn), Framing::Chunked, 0, "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\n\r\n");
  ASSERT_TRUE(body_over());
  EXPECT_EQ(read_.pieces, std::vector<std::string>{"abc"});
  expect_pooled_clean(link.peer);
}

TEST_F(RelayTest, HugeChunkIsPassedOnAsItArrives) {
  // 2^40 bytes declared: nothing may be held for it up front, and its data reaches the client
  // while the chunk is still incomplete and the upstream still open.
  const std::string data = pattern(300000);
  Link link = this->link();
  upstream_sends(link.peer, data);
  relay(std::move(link.conn), Framing::Chunked, 0, "10000000000\r\n");
  ASSERT_TRUE(run_until([&] { return read_.joined().size() == data.size(); }));
  EXPECT_FALSE(read_.over());
  EXPECT_EQ(read_.joined(), data);
  EXPECT_LE(read_.largest(), RELAY_PIECE_BYTES);

  link.peer->shutdown(tcp::socket::shutdown_send);
  ASSERT_TRUE(body_over());
  expect_failed(link.peer, "upstream closed mid-response");
}

// Chunked bodies whose framing and data fall anywhere in the reads: the data is gathered in
// place over the framing, so every byte must land exactly where it belongs, a piece never
// exceeds one buffer, and tiny chunks are joined per read rather than sent one by one.
TEST_F(RelayTest, ChunkedBodiesAcrossReadsArriveExact) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;  // of the chunks, in order
    std::size_t leftover;            // of the wire, read with the head
    std::size_t most_pieces;         // at most this many pieces (0: no bound)
  };
  std::vector<std::size_t> tiny;
  for (std::size_t i = 0; i < 6000; ++i) tiny.push_back(1 + i % 9);
  const Case cases[] = {
      {"many tiny chunks", tiny, 0, 600},
      {"many tiny chunks, some read with the head", tiny, 1001, 600},
      {"chunks around the buffer size", {65535, 1, 65537, 3, 100000, 65536, 7}, 0, 0},
      {"leftover ends inside a size line", {70000, 5}, 3, 0},
      {"leftover ends inside the CRLF after data", {10, 70000}, 3 + 10 + 1, 0},
      {"leftover longer than a buffer", {30000, 30000, 30000}, 80000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ = Read();
    std::string wire;
    std::string data;
    std::size_t offset = 0;
    for (const std::size_t size : c.sizes) {
      const std::string chunk = pattern(size + offset).substr(offset);
      offset = (offset + 7) % 23;
      wire += fmt::format("{:x}\r\n", size) + chunk + "\r\n";
      data += chunk;
    }
    wire += "0\r\n\r\n";
    Link link = this->link();
    upstream_sends(link.peer, wire.substr(c.leftover));
    relay(std::move(link.conn), Framing::Chunked, 0, wire.substr(0, c.leftover));
    ASSERT_TRUE(body_over());
    EXPECT_TRUE(read_.ended);
    EXPECT_EQ(read_.error, std::nullopt);
    ASSERT_EQ(read_.joined().size(), data.size());
    EXPECT_TRUE(read_.joined() == data);
    EXPECT_LE(read_.largest(), RELAY_PIECE_BYTES);
    if (c.most_pieces != 0) {
      EXPECT_LE(read_.pieces.size(), c.most_pieces);
    }
    expect_pooled_clean(link.peer);
  }
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(RelayTest, BodyUntilCloseIsNeverPooled) {
  const std::string body = pattern(100000);
  Link link = this->link();
  // A leftover longer than a piece is passed on in pieces too.
  upstream_sends(link.peer, body.substr(70000), /*close=*/true);
  // Even when told it could be reused: nothing delimits the next response.
  relay(std::move(link.conn), Framing::UntilClose, 0, body.substr(0, 70000), UpstreamTimeout{1},
        /*reusable=*/true);
  ASSERT_TRUE(body_over());
  EXPECT_TRUE(read_.ended);
  EXPECT_EQ(read_.joined(), body);
  EXPECT_LE(read_.largest(), RELAY_PIECE_BYTES);
  EXPECT_EQ(pool().idle(key_.upstream), 0u);
  EXPECT_TRUE(closes(link.peer));
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(RelayTest, UpstreamThatStallsTimesOut) {
  Link link = this->link();
  upstream_sends(link.peer, "0123456789");
  const auto started = std::chrono::steady_clock::now();
  relay(std::move(link.conn), Framing::Length, 100, "", UpstreamTimeout{1});
  ASSERT_TRUE(body_over());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(read_.joined(), "0123456789");
  expect_failed(link.peer, "upstream timed out");
}

TEST_F(RelayTest, ClientThatGoesAwayClosesTheUpstreamConnection) {
  struct Case {
    const char* name;
    std::size_t sent;  // what the upstream sends of a body of 1 MB, keeping its side open
  };
  const Case cases[] = {
      // The relay waits for room in the channel.
      {"while the relay sends", 1000000},
      // The relay waits on the upstream, far short of its read time-out.
      {"while the relay reads", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ = Read();
    const std::size_t out = server::piece_pool_counts().out;
    Link link = this->link();
    upstream_sends(link.peer, pattern(c.sent));
    relay(std::move(link.conn), Framing::Length, 1000000, "", UpstreamTimeout{60},
          /*reusable=*/true, /*keep=*/1);
    ASSERT_TRUE(run_until([&] { return read_.pieces.size() == 1; }));
    const auto gone = std::chrono::steady_clock::now();
    EXPECT_TRUE(closes(link.peer));
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 2s);
    EXPECT_EQ(pool().idle(key_.upstream), 0u);
    // Every piece buffer is back: the ones in the channel, the one the relay was filling.
    EXPECT_EQ(server::piece_pool_counts().out, out);
  }
  EXPECT_TRUE(events_->events().empty());
}

// Takes the first piece of `body`, as the engine does before its write to a client that then
// stops reading, and keeps the body.
http::Task<void> take_first(http::Body& body, std::optional<std::string>& got) {
  auto piece = co_await std::get<http::StreamBody>(body).source->next();
  got = piece ? std::string(*piece) : "error: " + std::string(piece.error().message());
}

// An upstream that sends a little at a time (events, a long poll) to a client that has stopped
// reading: what the relay holds for that client stays in proportion to the bytes waiting, one
// buffer for them all, rather than a whole piece buffer for every small read; and the bytes
// that waited go on whole, in order, once the client reads again.
TEST_F(RelayTest, AStalledClientOfATrickledBodyHoldsBuffersInProportionToItsBytes) {
  for (const Framing framing : {Framing::UntilClose, Framing::Chunked}) {
    SCOPED_TRACE(framing == Framing::Chunked ? "chunked" : "until close");
    const std::size_t before = server::piece_pool_counts().out;
    Link link = this->link();
    auto [sender, receiver] = body_channel(context_.get_executor(), RELAY_CHANNEL_PIECES);
    BodyOutcome outcome;
    outcome.kind = BodyOutcome::Kind::Relay;
    outcome.connection = std::move(link.conn);
    outcome.framing = framing;
    outcome.reusable = false;
    outcome.sender.emplace(std::move(sender));
    finish(std::move(outcome), key_, LIMIT, UpstreamTimeout{60});
    auto body = std::make_unique<http::Body>(streaming(std::move(receiver), std::nullopt));
    std::optional<std::string> got;
    asio::co_spawn(context_, take_first(*body, got), asio::detached);
    std::string want;
    for (char c = 'a'; c < 'm'; ++c) {
      const std::string data(100, c);
      want += data;
      upstream_sends(link.peer, framing == Framing::Chunked ? "64\r\n" + data + "\r\n" : data);
      const auto until = std::chrono::steady_clock::now() + 30ms;
      run_until([&] { return std::chrono::steady_clock::now() >= until; });
    }
    ASSERT_EQ(got, std::string(100, 'a'));
    const std::size_t held = server::piece_pool_counts().out - before;
    EXPECT_EQ(held, 1u) << held << " piece buffers held for " << want.size() - 100
                        << " bytes of body";
    // The client reads again: the rest comes whole.
    upstream_sends(link.peer, framing == Framing::Chunked ? "0\r\n\r\n" : "", true);
    read_ = Read();
    asio::co_spawn(context_, read_body(std::move(*body), read_), asio::detached);
    ASSERT_TRUE(body_over());
    EXPECT_TRUE(read_.ended) << read_.error.value_or("");
    EXPECT_TRUE(read_.joined() == want.substr(100));
    body.reset();
    EXPECT_TRUE(closes(link.peer));
    EXPECT_EQ(server::piece_pool_counts().out, before);
  }
}

// A fixed-length body whose last read happens to fill the room exactly (a 64 KiB answer whose
// head came in a read of its own) ended clean: the connection goes back to the pool, as for
// any other length. Bytes that may follow it are the pool's check to make when it is taken.
TEST_F(RelayTest, ABodyEndingWhereItsReadFillsTheRoomIsPooled) {
  for (const std::size_t size : {server::PIECE_BYTES - 1, server::PIECE_BYTES}) {
    SCOPED_TRACE(size);
    read_ = Read();
    Link link = this->link();
    const std::string body = pattern(size);
    upstream_sends(link.peer, body);
    // The whole body is waiting in the socket before the relay's first read.
    const auto until = std::chrono::steady_clock::now() + 50ms;
    run_until([&] { return std::chrono::steady_clock::now() >= until; });
    relay(std::move(link.conn), Framing::Length, size, "");
    ASSERT_TRUE(body_over());
    EXPECT_TRUE(read_.ended);
    EXPECT_TRUE(read_.joined() == body);
    expect_pooled_clean(link.peer);
    while (pool().take(key_)) {
    }
  }
}

// Bytes read with the head come in the exchange's read buffer, the head still before them, as
// the exchange hands it on; then the socket. The body arrives exact, and the connection is pooled
// only when nothing followed the body.
TEST_F(RelayTest, BytesReadWithTheHeadComeFirstAndWhole) {
  struct Case {
    const char* name;
    std::size_t body;   // the body's length
    std::size_t with;   // of the wire, bytes read with the head
    std::string after;  // bytes after the body on the wire
    bool pooled;
  };
  const std::size_t P = server::PIECE_BYTES;
  const Case cases[] = {
      {"small, all with the head", 500, 500, "", true},
      {"a room's worth with the head", P, P, "", true},
      {"more than a room with the head", P + 700, P + 700, "", true},
      {"more than a room with the head, then the socket", 3 * P, P + 700, "", true},
      {"stray bytes read with the body", 500, 505, "stray", false},
      {"stray bytes past a room with the head", P + 10, P + 15, "stray", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    read_ = Read();
    Link link = this->link();
    const std::string wire = pattern(c.body) + c.after;
    if (wire.size() > c.with) upstream_sends(link.peer, wire.substr(c.with));
    auto [sender, receiver] = body_channel(context_.get_executor(), RELAY_CHANNEL_PIECES);
    const std::string head = fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", c.body);
    BodyOutcome outcome;
    outcome.kind = BodyOutcome::Kind::Relay;
    outcome.connection = std::move(link.conn);
    outcome.leftover = head + wire.substr(0, c.with);
    outcome.leftover_from = head.size();
    outcome.framing = Framing::Length;
    outcome.length = c.body;
    outcome.reusable = true;
    outcome.sender.emplace(std::move(sender));
    finish(std::move(outcome), key_, LIMIT, UpstreamTimeout{1});
    asio::co_spawn(context_, read_body(streaming(std::move(receiver), std::nullopt), read_),
                   asio::detached);
    ASSERT_TRUE(body_over());
    EXPECT_TRUE(read_.ended) << read_.error.value_or("");
    EXPECT_TRUE(read_.joined() == pattern(c.body)) << read_.joined().size();
    if (c.pooled) {
      expect_pooled_clean(link.peer);
    } else {
      EXPECT_TRUE(closes(link.peer));
      EXPECT_EQ(pool().idle(key_.upstream), 0u);
    }
    while (pool().take(key_)) {
    }
  }
}

}  // namespace
}  // namespace kiv::proxy::upstream
