// What clients see of the listening sockets when the configuration changes and when the daemon
// stops: an address that nothing accepts on any more refuses connections at once instead of
// leaving them to wait in a queue nobody takes from, the addresses that stay keep serving, and
// an address brought back is served again.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http.hpp"
#include "support/kivd_test.hpp"
#include "support/net.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// How soon an address that nothing accepts on any more must refuse clients: the accept loops
// that still held it take what was queued (at most 500 ms) and let go.
constexpr std::chrono::milliseconds REFUSED_WITHIN{1000};

// Polls `done` until it holds or `limit` has passed.
bool within(std::chrono::milliseconds limit, std::chrono::milliseconds every,
            const std::function<bool()>& done) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// The errno of a connection attempt to 127.0.0.1:`port`, 0 when it connected.
int connect_error(std::uint16_t port) {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

// Whether connections to `port` are refused within REFUSED_WITHIN. Tries every 50 ms, more
// than the 20 ms gap that ends the accept loops' last intake, so that the probes themselves do
// not keep it going.
bool refused_soon(std::uint16_t port) {
  return within(REFUSED_WITHIN, std::chrono::milliseconds(50),
                [port] { return connect_error(port) == ECONNREFUSED; });
}

std::string body_at(const ReservedPort& port) {
  const HttpReply reply = fetch("http://" + port.address() + "/");
  if (reply.status == 0) return "failed: " + reply.error;
  return reply.body;
}

class ListenerTest : public KivdTest {
 protected:
  // Two serving threads, so two sockets per address; one server per address whose location /
  // answers 200 with `text`; `http` in the http block.
  std::string write_conf(const std::vector<const ReservedPort*>& ports, const std::string& text,
                         const std::string& http = "") {
    std::string conf = "worker_processes 2;\nevents {}\nhttp {\n" + http + "\n";
    for (const ReservedPort* port : ports) {
      conf += "  server { listen " + port->address() + "; location / { return 200 \"" + text +
              "\"; } }\n";
    }
    return temp_dir().write("kiv.conf", conf + "}\n");
  }

  Process* start(const std::string& conf) {
    Process* kivd = start_kivd({"-c", conf}, SINGLE);
    if (kivd != nullptr && !wait_until_serving(*kivd)) {
      ADD_FAILURE() << "kivd did not start serving\n" << kivd->output(Stream::Err);
      return nullptr;
    }
    return kivd;
  }

  // Sends HUP and waits (a failure guard, not a measure) until `process` has reported `n`
  // lines holding `outcome` in all.
  static bool reload(Process& process, std::string_view outcome, std::size_t n) {
    process.send(SIGHUP);
    return within(std::chrono::seconds(30), std::chrono::milliseconds(10),
                  [&] { return count(process.output(Stream::Out), outcome) >= n; });
  }
};

constexpr std::string_view RELOADED = " INFO kivd: reload complete\n";
constexpr std::string_view KEPT = "keeping the running configuration";

TEST_F(ListenerTest, ADroppedAddressIsRefusedUntilAReloadBringsItBack) {
  const ReservedPort a;
  const ReservedPort b;
  Process* kivd = start(write_conf({&a, &b}, "one"));
  ASSERT_NE(kivd, nullptr);
  ASSERT_EQ(body_at(b), "one");

  write_conf({&a}, "two");
  ASSERT_TRUE(reload(*kivd, RELOADED, 1)) << kivd->output(Stream::Out);
  EXPECT_TRUE(refused_soon(b.port()));
  EXPECT_EQ(listening_sockets(b.port()), 0);
  // The address that stays never stopped listening: the new threads serve it.
  EXPECT_EQ(listening_sockets(a.port()), 2);
  EXPECT_TRUE(within(std::chrono::seconds(10), std::chrono::milliseconds(10), [&] {
    return body_at(a) == "two";
  })) << body_at(a);

  // Brought back: its sockets listen again before the new threads start.
  write_conf({&a, &b}, "three");
  ASSERT_TRUE(reload(*kivd, RELOADED, 2)) << kivd->output(Stream::Out);
  EXPECT_EQ(listening_sockets(b.port()), 2);
  EXPECT_EQ(body_at(b), "three");
  EXPECT_TRUE(within(std::chrono::seconds(10), std::chrono::milliseconds(10), [&] {
    return body_at(a) == "three";
  })) << body_at(a);

  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("ERROR")));
  EXPECT_THAT(without_root_warning(kivd->output(Stream::Out)), Not(HasSubstr("WARN")));
}

// A reload that fails after its configuration named a new address leaves nothing listening
// there, whichever step failed.
TEST_F(ListenerTest, AFailedReloadLeavesNoNewAddressListening) {
  const ReservedPort a;
  Process* kivd = start(write_conf({&a}, "running"));
  ASSERT_NE(kivd, nullptr);

  const ReservedPort b;
  const ReservedPort b2;
  const ReservedPort taken(false);  // a socket that nothing can join: binding it fails
  const std::string missing = temp_dir().file("missing/access.log");
  struct Case {
    std::string what;
    std::vector<const ReservedPort*> ports;
    std::string http;
    const ReservedPort* fresh;  // the new address that must not listen
  };
  const Case cases[] = {
      {"an access log that cannot be opened", {&a, &b}, "access_log " + missing + ";", &b},
      {"an address that cannot be bound, after one that can", {&a, &b2, &taken}, "", &b2},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_conf(c.ports, "broken", c.http);
    ASSERT_TRUE(reload(*kivd, KEPT, ++failures)) << kivd->output(Stream::Out);
    EXPECT_EQ(listening_sockets(c.fresh->port()), 0);
    EXPECT_EQ(connect_error(c.fresh->port()), ECONNREFUSED);
    EXPECT_EQ(listening_sockets(a.port()), 2);
    EXPECT_EQ(body_at(a), "running");
  }
  EXPECT_THAT(kivd->output(Stream::Out), Not(HasSubstr("reload complete")));
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
}

// Once a graceful stop begins and the accept loops have taken what was queued, new clients
// are refused at once, while an answer already under way is sent whole.
TEST_F(ListenerTest, AStopRefusesNewClientsAndFinishesTheAnswerUnderWay) {
  constexpr std::size_t BODY_BYTES = 4 * 1024 * 1024;
  const ReservedPort a;
  Process* kivd = start(write_conf({&a}, std::string(BODY_BYTES, 'x')));
  ASSERT_NE(kivd, nullptr);

  // A small receive window, so that the daemon is still writing when the stop comes.
  RawConnection download(a.port(), 16 * 1024);
  ASSERT_TRUE(download.connected());
  ASSERT_TRUE(download.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string received;
  const auto read_some = [&] { return download.receive(received); };
  ASSERT_TRUE(read_some());

  kivd->send(SIGQUIT);
  ASSERT_TRUE(within(std::chrono::seconds(30), std::chrono::milliseconds(10), [&] {
    return count(kivd->output(Stream::Out), "shutting down gracefully") == 1;
  }));
  EXPECT_TRUE(refused_soon(a.port()));
  EXPECT_EQ(listening_sockets(a.port()), 0);

  const auto complete = [&] {
    const auto end = received.find("\r\n\r\n");
    return end != std::string::npos && received.size() >= end + 4 + BODY_BYTES;
  };
  while (!complete() && read_some()) {
  }
  const auto head_end = received.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << received.substr(0, 200);
  EXPECT_THAT(received.substr(0, head_end), HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(received.size() - head_end - 4, BODY_BYTES);
  ::shutdown(download.fd(), SHUT_RDWR);

  ASSERT_TRUE(kivd->wait(std::chrono::seconds(60)).has_value()) << "kivd did not stop";
  EXPECT_TRUE(stop_kivd(*kivd).exited_with(0));
  EXPECT_THAT(kivd->output(Stream::Out), HasSubstr(" INFO kivd: shutdown complete\n"));
}

}  // namespace
}  // namespace kiv::e2e
