// TcpStream and the connection over real loopback sockets, for what only the kernel shows:
// signals, resets under unread input, and writes that block in the socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "harness.hpp"
#include "kiv/http/deadline.hpp"
#include "kiv/http/error.hpp"
#include "kiv/http/http1_connection.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {
namespace {

using namespace std::chrono_literals;

// A connected pair on loopback: the server end as a TcpStream, the client end as a raw
// descriptor.
struct SocketPair {
  explicit SocketPair(asio::io_context& context) {
    asio::basic_socket_acceptor<asio::ip::tcp, Executor> acceptor(
        context.get_executor(), {asio::ip::address_v4::loopback(), 0});
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acceptor.local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server.emplace(acceptor.accept());
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
  }
  int client = -1;
  std::optional<TcpStream> server;
};

template <class T>
T run_task(asio::io_context& context, Task<T> task) {
  std::optional<T> result;
  auto wrapper = [](Task<T> t, std::optional<T>* out) -> Task<void> {
    out->emplace(co_await std::move(t));
  };
  asio::co_spawn(context, wrapper(std::move(task), &result), asio::detached);
  context.restart();
  while (!result && context.run_one_for(10s) > 0) {
  }
  return std::move(*result);
}

int memfd_with(std::size_t bytes) {
  const int fd = ::memfd_create("kiv-http-test", MFD_CLOEXEC);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  return fd;
}

TEST(TcpStream, WritesToAGoneClientNeverRaiseSigpipe) {
  // Whatever the process does with SIGPIPE, a write to a closed connection is an error
  // value. With the default action the process would end on the first signal.
  struct sigaction dfl {
  }, old{};
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  asio::io_context context(1);
  SocketPair pair(context);
  pair.server->shutdown_send();  // further writes fail with EPIPE
  const int fd = memfd_with(4096);
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const asio::const_buffer buffer(head.data(), head.size());
  auto [write_ec, wn] = run_task(context, pair.server->write(std::span(&buffer, 1)));
  EXPECT_EQ(write_ec.value(), EPIPE);
  auto [file_ec, fn] = run_task(context, pair.server->send_file({}, fd, 0, 4096));
  EXPECT_EQ(file_ec.value(), EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::close(fd);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(TcpStream, BlockedWritesEndAtTheSendTimeout) {
  // The client never reads: once the socket buffers are full, a gather write and a file
  // transfer each wait, and fail when the stall limit passes on the deadline's clock.
  struct Case {
    const char* name;
    bool file;
  };
  for (const Case c : {Case{"write", false}, Case{"sendfile", true}}) {
    SCOPED_TRACE(c.name);
    asio::io_context context(1);
    ManualClock clock;
    SocketPair pair(context);
    Deadline deadline(context.get_executor(), {10s, 5s}, &clock);
    TcpStream& stream = *pair.server;
    stream.watch_writes(&deadline);
    deadline.start([](void* s) { static_cast<TcpStream*>(s)->cancel(); }, &stream, {});
    constexpr std::size_t BIG = 64 << 20;
    const int fd = memfd_with(BIG);
    const std::string bytes(BIG, 'x');
    const asio::const_buffer buffer(bytes.data(), bytes.size());
    std::optional<IoResult> result;
    auto write = [&]() -> Task<void> {
      if (c.file) {
        result = co_await stream.send_file({}, fd, 0, BIG);
      } else {
        result = co_await stream.write(std::span(&buffer, 1));
      }
    };
    asio::co_spawn(context, write(), asio::detached);
    context.poll();
    EXPECT_FALSE(result);
    clock.advance(9s);
    context.poll();
    EXPECT_FALSE(result);
    clock.advance(1s);
    context.restart();
    while (!result && context.run_one_for(10s) > 0) {
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(std::get<0>(*result), Errc::SendTimedOut);
    EXPECT_EQ(std::get<0>(*result).message(), "send_timeout: client stopped reading the response");
    EXPECT_GT(std::get<1>(*result), 0u);
    EXPECT_LT(std::get<1>(*result), BIG);
    deadline.stop();
    context.poll();
    ::close(fd);
  }
}

// A file whose every 8 bytes hold their own offset, so that a lost, repeated or reordered
// piece shows in what the client receives.
int patterned_memfd(std::size_t bytes) {
  const int fd = memfd_with(bytes);
  std::string data(bytes, '\0');
  for (std::uint64_t i = 0; i + 8 <= bytes; i += 8) std::memcpy(data.data() + i, &i, 8);
  EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(bytes));
  return fd;
}

// Reads from `fd` until `want` bytes have come or nothing came for `quiet`.
std::string receive(int fd, std::size_t want, std::chrono::milliseconds quiet,
                    std::chrono::microseconds pause = {}) {
  std::string in;
  char buf[16384];
  while (in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - in.size()), MSG_DONTWAIT);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return in;
}

TEST(TcpStream, FileRegionsArriveWholeWithTheirLastBytesAtOnce) {
  // A region goes out in several calls with turns in between; whatever its size and offset,
  // the client gets the head and every byte of the region, in order, and the last bytes are
  // not held back for more to come: they are there as soon as send_file is done (a held
  // tail would wait for a timer or the next answer). The large regions exceed what the
  // socket buffers hold, read by a client that takes its time.
  struct Case {
    const char* name;
    std::string head;
    std::uint64_t offset;
    std::uint64_t length;
    std::chrono::microseconds pause;  // the client's pause between reads
  };
  constexpr std::size_t FILE_BYTES = (6 << 20) + 12345;
  const Case cases[] = {
      {"one byte after a head", "HTTP/1.1 200 OK\r\n\r\n", 0, 1, {}},
      {"one call, uneven length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100003\r\n\r\n",
       7,
       100003,
       {}},
      {"just over one call, no head", "", 1, SENDFILE_CALL_BYTES + 1, {}},
      {"many calls, slow reader", "HTTP/1.1 200 OK\r\n\r\n", 3, FILE_BYTES - 3,
       std::chrono::microseconds(200)},
  };
  const int fd = patterned_memfd(FILE_BYTES);
  std::string file(FILE_BYTES, '\0');
  ASSERT_EQ(::pread(fd, file.data(), file.size(), 0), static_cast<ssize_t>(FILE_BYTES));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context context(1);
    SocketPair pair(context);
    const std::size_t total = c.head.size() + c.length;
    // The serving side runs on a thread of its own so that the client reads meanwhile.
    std::optional<IoResult> result;
    std::atomic<bool> done{false};
    std::thread server([&] {
      const asio::const_buffer head(c.head.data(), c.head.size());
      result =
          run_task(context, pair.server->send_file(std::span(&head, 1), fd, c.offset, c.length));
      done = true;
    });
    std::string in;
    while (!done && in.size() < total) in += receive(pair.client, total - in.size(), 50ms, c.pause);
    server.join();
    // Now that send_file is done, nothing may be missing a moment later.
    in += receive(pair.client, total - in.size(), 100ms);
    ASSERT_TRUE(result);
    EXPECT_FALSE(std::get<0>(*result)) << std::get<0>(*result).message();
    EXPECT_EQ(std::get<1>(*result), total);
    ASSERT_EQ(in.size(), total);
    EXPECT_EQ(in.substr(0, c.head.size()), c.head);
    EXPECT_TRUE(in.compare(c.head.size(), c.length, file, c.offset, c.length) == 0);
  }
  ::close(fd);
}

TEST(TcpStream, CancelEndsAFileTransferBetweenItsCalls) {
  // The socket takes every call at once (a send buffer larger than the file), so the
  // transfer never waits for the socket, only for its turns between calls: a cancel() that
  // comes during one ends it there, as it would end a wait for room.
  asio::io_context context(1);
  SocketPair pair(context);
  const int sndbuf = 2 << 20;
  ASSERT_EQ(::setsockopt(pair.server->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &sndbuf,
                         sizeof sndbuf),
            0);
  constexpr std::uint64_t LENGTH = 4 * SENDFILE_CALL_BYTES;
  const int fd = memfd_with(LENGTH);
  std::optional<IoResult> result;
  auto transfer = [&]() -> Task<void> {
    result = co_await pair.server->send_file({}, fd, 0, LENGTH);
  };
  // Queued behind the transfer's start, this runs during its first turn.
  auto cancel = [&]() -> Task<void> {
    pair.server->cancel();
    co_return;
  };
  asio::co_spawn(context, transfer(), asio::detached);
  asio::co_spawn(context, cancel(), asio::detached);
  context.run_for(10s);
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<0>(*result), asio::error::operation_aborted);
  EXPECT_EQ(std::get<1>(*result), SENDFILE_CALL_BYTES);
  ::close(fd);
}

// Serves one connection on a thread of its own.
class Server {
 public:
  Server() {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(context_, serve(this), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~Server() {
    context_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  static Task<void> serve(Server* self) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(use_task_result);
    if (ec) co_return;
    Http1Connection<TcpStream> connection(TcpStream(std::move(socket)), self->handler_, {});
    co_await connection.run();
  }

  asio::io_context context_{1};
  asio::basic_socket_acceptor<asio::ip::tcp, Executor> acceptor_{
      context_.get_executor(), {asio::ip::address_v4::loopback(), 0}};
  testing::TestHandler handler_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Http1OverTcp, AnswersSurviveInputSentAfterTheLastRequest) {
  // 20,001 pipelined requests, the last asking to close, then 200 KB more: every answer
  // arrives whole and the connection ends with the server's FIN, not a reset.
  Server server;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::fcntl(fd, F_SETFL, O_NONBLOCK);

  constexpr int REQUESTS = 20001;
  std::string out;
  for (int i = 1; i < REQUESTS; ++i) out += "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
  out += "GET /close HTTP/1.1\r\nHost: x\r\n\r\n";
  out += std::string(200 * 1024, 'j');
  std::string in;
  std::size_t sent = 0;
  bool eof = false;
  int reset = 0;
  // Like a client that writes everything before it reads, the client reads only when it
  // cannot send: the answers pile up in the server's socket while it reaches the last
  // request, which is where a close with unread input used to reset them away.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!eof && std::chrono::steady_clock::now() < give_up) {
    if (sent < out.size()) {
      const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno != EAGAIN) break;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
    ::poll(&p, 1, 1000);
    if (sent < out.size() && (p.revents & POLLOUT)) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof = true;
      } else if (errno == ECONNRESET) {
        reset = 1;
        break;
      }
    }
  }
  ::close(fd);
  EXPECT_EQ(reset, 0);
  EXPECT_TRUE(eof);
  const auto replies = testing::take_replies(in);
  ASSERT_EQ(replies.size(), static_cast<std::size_t>(REQUESTS));
  EXPECT_EQ(replies.back().body, "bye");
  EXPECT_TRUE(replies.back().has("Connection: close"));
  EXPECT_TRUE(in.empty());
}

}  // namespace
}  // namespace kiv::http
