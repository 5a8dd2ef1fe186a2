#include "kiv/core/runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/core/cpus.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/loopback.hpp"

namespace kiv::core::runtime {
namespace {

using common::SocketAddr;
using common::UniqueFd;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << name;
  return value;
}

TEST(SharedListener, BindsWithTheOptionsEveryServingSocketNeeds) {
  const testing::Port port;
  // Two sockets on one address, as two serving threads have them.
  auto first = SharedListener::bind(port.addr());
  auto second = SharedListener::bind(port.addr());
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  for (const auto& listener : {*first, *second}) {
    const int fd = listener->fd();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_NE((*first)->fd(), (*second)->fd());
}

TEST(SharedListener, AnAddressHeldWithoutReusePortIsRefused) {
  UniqueFd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(plain.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(plain.get(), 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(plain.get(), reinterpret_cast<sockaddr*>(&sa), &len);

  auto bound =
      SharedListener::bind(SocketAddr(*common::IpAddr::parse("127.0.0.1"), ntohs(sa.sin_port)));
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().message(), "Address already in use (os error 98)");
}

TEST(SharedListener, AdoptedSocketsBecomeNonBlocking) {
  const testing::Port port;
  auto bound = SharedListener::bind(port.addr());
  ASSERT_TRUE(bound.has_value());
  UniqueFd handed(::fcntl((*bound)->fd(), F_DUPFD_CLOEXEC, 3));
  ::fcntl(handed.get(), F_SETFL, ::fcntl(handed.get(), F_GETFL) & ~O_NONBLOCK);
  const int off = 0;
  ASSERT_EQ(::setsockopt(handed.get(), IPPROTO_TCP, TCP_NODELAY, &off, sizeof off), 0);
  auto adopted = SharedListener::adopt(std::move(handed));
  ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
  EXPECT_NE(::fcntl((*adopted)->fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(int_option((*adopted)->fd(), IPPROTO_TCP, TCP_NODELAY), 1);

  // A number that names no open descriptor.
  auto bad = SharedListener::adopt(UniqueFd(::sysconf(_SC_OPEN_MAX) + 10));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Bad file descriptor (os error 9)");
}

// A client connects to `addr` and a new duplicate of `listener` accepts it; the duplicate, or
// nothing when either step failed (with the failure reported).
std::optional<Acceptor> accepts_a_client(SharedListener& listener, asio::io_context& context,
                                         const SocketAddr& addr) {
  const UniqueFd client = testing::connect_to(addr);
  EXPECT_TRUE(client);
  auto acceptor = listener.async_listener(context);
  EXPECT_TRUE(acceptor.has_value());
  if (!client || !acceptor) return std::nullopt;
  std::error_code ec;
  asio::ip::tcp::socket accepted = acceptor->accept(ec);
  EXPECT_FALSE(ec) << ec.message();
  if (ec || !accepted.is_open()) return std::nullopt;
  // The serving core sets nothing on a connection: it has the listener's TCP_NODELAY.
  EXPECT_EQ(int_option(accepted.native_handle(), IPPROTO_TCP, TCP_NODELAY), 1);
  return std::move(*acceptor);
}

TEST(SharedListener, EachThreadAcceptsOnItsOwnDuplicate) {
  const testing::Port port;
  auto bound = SharedListener::bind(port.addr());
  ASSERT_TRUE(bound.has_value());
  const auto& listener = *bound;
  asio::io_context context(1);
  {
    auto acceptor = listener->async_listener(context);
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().message();
    const int dup = acceptor->native_handle();
    EXPECT_NE(dup, listener->fd());
    EXPECT_NE(::fcntl(dup, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(dup, F_GETFL) & O_NONBLOCK, 0);
  }
  // The first duplicate is closed; the socket and its queue are not.
  EXPECT_TRUE(accepts_a_client(*listener, context, port.addr()).has_value());
}

// The errno of a connection attempt to `addr`, 0 when it connected.
int connect_error(const SocketAddr& addr) {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  const socklen_t len = addr.to_sockaddr(storage);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) == 0 ? 0 : errno;
}

// A socket that nothing serves stops listening once the last accept loop lets go of it, keeps
// its port all the while, and listens again on the same descriptor without a bind.
TEST(SharedListener, StopsListeningWhenUnservedAndListensAgainWithoutBinding) {
  const testing::Port port;
  auto bound = SharedListener::bind(port.addr());
  ASSERT_TRUE(bound.has_value());
  const auto& listener = *bound;
  const int fd = listener->fd();
  asio::io_context context(1);
  auto acceptor = listener->async_listener(context);
  ASSERT_TRUE(acceptor.has_value());
  auto second = listener->async_listener(context);
  ASSERT_TRUE(second.has_value());
  const UniqueFd queued = testing::connect_to(port.addr());
  ASSERT_TRUE(queued);

  // Accept loops still hold it: it listens, and what is queued stays there.
  listener->disarm();
  EXPECT_FALSE(listener->armed());
  EXPECT_EQ(connect_error(port.addr()), 0);
  acceptor->release();
  EXPECT_FALSE(acceptor->is_open());
  EXPECT_EQ(connect_error(port.addr()), 0);

  // The last one goes (here by its destruction): new clients are refused and the queued ones
  // reset rather than left waiting.
  { const Acceptor gone = std::move(*second); }
  EXPECT_EQ(connect_error(port.addr()), ECONNREFUSED);
  EXPECT_EQ(testing::read_to_end(queued.get(), 5s), "");
  // The port is still the socket's: a socket that does not share it cannot take it.
  const UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage storage{};
  const socklen_t len = port.addr().to_sockaddr(storage);
  EXPECT_NE(::bind(other.get(), reinterpret_cast<const sockaddr*>(&storage), len), 0);

  // Served again: the same descriptor listens, and accepts.
  ASSERT_TRUE(listener->arm().has_value());
  ASSERT_TRUE(listener->arm().has_value());  // a second time changes nothing
  EXPECT_EQ(listener->fd(), fd);
  std::optional<Acceptor> again = accepts_a_client(*listener, context, port.addr());
  ASSERT_TRUE(again.has_value());

  // Without a claim, disarming stops it at once; an armed socket outlives its claims.
  again->release();
  EXPECT_EQ(connect_error(port.addr()), 0);
  listener->disarm();
  listener->disarm();
  EXPECT_EQ(connect_error(port.addr()), ECONNREFUSED);
  ASSERT_TRUE(listener->arm().has_value());
  EXPECT_EQ(connect_error(port.addr()), 0);
}

// Runs `fn` on a new thread, which starts with this thread's CPU mask, and returns the mask
// the new thread has afterwards.
std::vector<unsigned> mask_after(const std::function<void()>& fn) {
  std::vector<unsigned> mask;
  std::thread([&] {
    fn();
    mask = cpus::allowed().value_or(std::vector<unsigned>{});
  }).join();
  return mask;
}

class Pinning : public ::testing::Test {
 protected:
  void SetUp() override {
    mask_ = cpus::allowed().value_or(std::vector<unsigned>{});
    if (mask_.size() < 3) GTEST_SKIP() << "needs three CPUs to choose from";
  }
  std::vector<unsigned> mask_;  // the test process's CPUs
};

TEST_F(Pinning, PoliciesPinEachThreadIndex) {
  const std::uint32_t a = mask_[0];
  const std::uint32_t b = mask_[1];
  const std::uint32_t c = mask_[2];
  struct Case {
    std::string name;
    Affinity policy;
    unsigned index;
    std::vector<unsigned> want;
  };
  const std::vector<Case> cases = {
      {"off", Affinity(), 0, mask_},
      {"auto, first CPU", Affinity::automatic(), 0, {a}},
      {"auto, third CPU", Affinity::automatic(), 2, {c}},
      // Not enough CPUs for the index: left as it was.
      {"auto, past the last CPU", Affinity::automatic(), static_cast<unsigned>(mask_.size()),
       mask_},
      {"masks, first", Affinity::explicit_cpus({{a}, {b}}), 0, {a}},
      {"masks, second", Affinity::explicit_cpus({{a}, {b}}), 1, {b}},
      // Masks are not reused for threads beyond the last one.
      {"masks, past the last", Affinity::explicit_cpus({{a}, {b}}), 2, mask_},
      {"a mask of two CPUs", Affinity::explicit_cpus({{a, c}}), 0, {a, c}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(mask_after([&] { t.policy.apply(t.index); }), t.want);
  }
}

TEST_F(Pinning, ASetTheKernelRefusesLeavesTheThreadUnpinned) {
  auto events = testing::capture_events();
  struct Case {
    std::vector<std::uint32_t> cpus;
    std::string event;
  };
  // No CPU at all; and ids no machine has, which must not be written past the set either.
  const Case cases[] = {
      {{},
       " WARN kiv_core::runtime: failed to pin worker thread; continuing unpinned "
       "core_id=3 cpus=[]\n"},
      {{5000, 4000000000u},
       " WARN kiv_core::runtime: failed to pin worker thread; continuing unpinned "
       "core_id=3 cpus=[5000, 4000000000]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    bool pinned = true;
    EXPECT_EQ(mask_after([&] { pinned = pin_to_cpus(3, c.cpus); }), mask_);
    EXPECT_FALSE(pinned);
    ASSERT_FALSE(events->events().empty());
    EXPECT_EQ(events->events().back(), c.event);
  }
  log::install(log::Subscriber{});
}

TEST_F(Pinning, SpawnedThreadsAreNamedAndPinnedBeforeTheirBody) {
  struct Seen {
    std::string name;
    std::vector<unsigned> mask;
  };
  std::mutex mutex;
  std::vector<Seen> seen(3);
  auto threads =
      spawn_per_core(3, Affinity::explicit_cpus({{mask_[1]}, {mask_[2]}}), [&](unsigned i) {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        const std::lock_guard lock(mutex);
        seen[i] = {name, cpus::allowed().value()};
      });
  ASSERT_EQ(threads.size(), 3u);
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen[0].name, "kiv-w0");
  EXPECT_EQ(seen[1].name, "kiv-w1");
  EXPECT_EQ(seen[2].name, "kiv-w2");
  EXPECT_THAT(seen[0].mask, ElementsAre(mask_[1]));
  EXPECT_THAT(seen[1].mask, ElementsAre(mask_[2]));
  EXPECT_EQ(seen[2].mask, mask_);
}

}  // namespace
}  // namespace kiv::core::runtime
