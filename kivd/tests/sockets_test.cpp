#include "sockets.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"
#include "kiv/core/testing/loopback.hpp"

namespace kivd {
namespace {

namespace log = kiv::core::log;
using kiv::common::SocketAddr;
using kiv::common::UniqueFd;
using kiv::core::IoError;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
namespace testing = kiv::core::testing;
using testing::Port;

kiv::ir::IrConfig model_of(const std::vector<SocketAddr>& addrs) {
  kiv::ir::IrConfig model;
  for (const SocketAddr& addr : addrs) {
    kiv::ir::Listener listener;
    listener.addr = addr;
    listener.backlog = 511;  // recorded only: every socket listens with the same backlog
    model.listeners.push_back(listener);
  }
  return model;
}

// Binds as the broker would, recording every request; or fails with `refusal`. With `keep`,
// it holds its own copy of every socket it bound, as the broker does, and answers a repeated
// request for one with a copy of the same socket, until `release` lets go of an address.
class FakeBroker final : public ListenerBroker {
 public:
  kiv::Expected<UniqueFd, IoError> bind(const SocketAddr& addr, std::uint64_t key) const override {
    const std::string request = addr.to_string() + "/" + std::to_string(key);
    requests.push_back(request);
    if (refusal) return std::unexpected(IoError(kiv::core::IoErrorKind::Other, *refusal));
    auto& socket = held[request];
    if (socket == nullptr) {
      auto bound = kiv::core::runtime::SharedListener::bind(addr);
      if (!bound) return std::unexpected(bound.error());
      socket = std::move(*bound);
    }
    UniqueFd copy(::fcntl(socket->fd(), F_DUPFD_CLOEXEC, 3));
    if (!keep) held.erase(request);
    return copy;
  }
  void release(const SocketAddr& addr) {
    std::erase_if(
        held, [&](const auto& entry) { return entry.first.starts_with(addr.to_string() + "/"); });
  }
  mutable std::vector<std::string> requests;
  std::optional<std::string> refusal;
  bool keep = false;
  mutable std::map<std::string, std::shared_ptr<kiv::core::runtime::SharedListener>> held;
};

TEST(Sockets, OneSocketPerAddressAndThreadIndex) {
  const Port a;
  const Port b;
  Sockets sockets;
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 4).has_value());
  EXPECT_EQ(sockets.size(), 8u);
  std::set<int> fds;
  for (const Port* port : {&a, &b}) {
    for (unsigned i = 0; i < 4; ++i) {
      const auto listener = sockets.get(port->addr(), i);
      ASSERT_NE(listener, nullptr);
      fds.insert(listener->fd());
    }
    EXPECT_EQ(sockets.get(port->addr(), 4), nullptr);
  }
  EXPECT_EQ(fds.size(), 8u);
}

TEST(Sockets, LaterConfigurationsBindOnlyWhatIsMissing) {
  const Port a;
  const Port b;
  FakeBroker broker;
  Sockets sockets(&broker);
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 2).has_value());
  const auto a0 = sockets.get(a.addr(), 0);
  const auto b1 = sockets.get(b.addr(), 1);
  const std::string as = a.addr().to_string();
  const std::string bs = b.addr().to_string();
  EXPECT_THAT(broker.requests, ElementsAre(as + "/0", as + "/1", bs + "/0", bs + "/1"));

  // More threads: the new indices only, and the old sockets stay what they were.
  broker.requests.clear();
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 4).has_value());
  EXPECT_THAT(broker.requests, ElementsAre(as + "/2", as + "/3", bs + "/2", bs + "/3"));
  EXPECT_EQ(sockets.get(a.addr(), 0), a0);
  EXPECT_EQ(sockets.get(b.addr(), 1), b1);

  // Fewer threads: nothing is bound again, and the sockets of the higher indices stay. (An
  // address dropped and brought back: see the tests of a dropped address below.)
  broker.requests.clear();
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 1).has_value());
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 3).has_value());
  EXPECT_THAT(broker.requests, ElementsAre());
  EXPECT_EQ(sockets.size(), 8u);
  EXPECT_EQ(sockets.get(b.addr(), 1), b1);
}

// Whether a client can connect to `addr` now: false once nothing listens there.
bool connects(const SocketAddr& addr) { return static_cast<bool>(testing::connect_to(addr)); }

TEST(Sockets, AFailureReleasesWhatTheCallBound) {
  const Port a;
  const Port taken(false);  // held by a listener that shares nothing
  Sockets sockets;
  auto failed = sockets.ensure(model_of({a.addr(), taken.addr()}), 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "binding " + taken.addr().to_string() + ": Address already in use (os error 98)");
  // Nothing is left listening for a configuration that will not run.
  EXPECT_EQ(sockets.size(), 0u);
  EXPECT_FALSE(connects(a.addr()));

  // Through the broker, its own text stands after the address.
  FakeBroker broker;
  broker.refusal = "broker sent a malformed reply";
  Sockets brokered(&broker);
  failed = brokered.ensure(model_of({a.addr()}), 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "binding " + a.addr().to_string() + ": broker sent a malformed reply");
  EXPECT_EQ(brokered.size(), 0u);
}

// Without a broker, an address a configuration drops keeps its sockets, which stop listening
// (no accept loop holds them here) and listen again, unbound and unchanged, when a later
// configuration brings the address back; a failed call puts back what it changed.
TEST(Sockets, ADroppedAddressStopsListeningUntilAConfigurationServesItAgain) {
  const Port a;
  const Port b;
  const Port taken(false);
  Sockets sockets;
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 2).has_value());
  const auto b0 = sockets.get(b.addr(), 0);
  const auto b1 = sockets.get(b.addr(), 1);

  ASSERT_TRUE(sockets.ensure(model_of({a.addr()}), 2).has_value());
  EXPECT_EQ(sockets.size(), 4u);
  EXPECT_FALSE(b0->armed());
  EXPECT_FALSE(connects(b.addr()));
  EXPECT_TRUE(connects(a.addr()));

  // Brought back by a configuration that then fails: not served after all.
  auto failed = sockets.ensure(model_of({a.addr(), b.addr(), taken.addr()}), 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(b0->armed());
  EXPECT_FALSE(b1->armed());
  EXPECT_FALSE(connects(b.addr()));
  EXPECT_EQ(sockets.size(), 4u);

  // Brought back for good: the same sockets, no bind.
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 2).has_value());
  EXPECT_EQ(sockets.get(b.addr(), 0), b0);
  EXPECT_EQ(sockets.get(b.addr(), 1), b1);
  EXPECT_TRUE(b0->armed() && b1->armed());
  EXPECT_TRUE(connects(b.addr()));

  // The stop of a process without a broker: every socket.
  sockets.disarm_all();
  EXPECT_FALSE(connects(a.addr()));
  EXPECT_FALSE(connects(b.addr()));
}

// Under a broker the sockets are shared (with the broker, and during a binary upgrade with the
// other master's serving process): an address a configuration drops is never stopped, the
// registry only lets go of its copies, and a configuration that brings the address back asks
// the broker for it again. The socket stops listening once its last holder lets go.
TEST(Sockets, UnderABrokerADroppedAddressIsLetGoNotStopped) {
  const Port a;
  const Port b;
  const Port taken(false);
  FakeBroker broker;
  broker.keep = true;
  Sockets sockets(&broker);
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 2).has_value());
  // As the accept loops of the running generation hold them.
  auto b0 = sockets.get(b.addr(), 0);
  auto b1 = sockets.get(b.addr(), 1);
  ASSERT_TRUE(b0 && b1);
  const int b0_fd = b0->fd();

  ASSERT_TRUE(sockets.ensure(model_of({a.addr()}), 2).has_value());
  EXPECT_EQ(sockets.get(b.addr(), 0), nullptr);
  EXPECT_EQ(sockets.get(b.addr(), 1), nullptr);
  EXPECT_EQ(sockets.size(), 2u);
  EXPECT_TRUE(b0->armed());
  EXPECT_TRUE(connects(b.addr()));
  // The accept loops end: the registry's copy closes, the broker's still listens.
  b0.reset();
  b1.reset();
  EXPECT_EQ(::fcntl(b0_fd, F_GETFD), -1);
  EXPECT_TRUE(connects(b.addr()));

  // Brought back by a configuration that then fails: asked for, and let go again.
  const std::string bs = b.addr().to_string();
  broker.requests.clear();
  auto failed = sockets.ensure(model_of({a.addr(), b.addr(), taken.addr()}), 2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(broker.requests, ElementsAre(bs + "/0", bs + "/1", taken.addr().to_string() + "/0"));
  EXPECT_EQ(sockets.get(b.addr(), 0), nullptr);
  EXPECT_EQ(sockets.size(), 2u);

  // Brought back for good: through the broker.
  broker.requests.clear();
  ASSERT_TRUE(sockets.ensure(model_of({a.addr(), b.addr()}), 2).has_value());
  EXPECT_THAT(broker.requests, ElementsAre(bs + "/0", bs + "/1"));
  EXPECT_NE(sockets.get(b.addr(), 0), nullptr);
  EXPECT_TRUE(connects(b.addr()));

  // The stop of a serving process leaves the broker's sockets listening: what arrives now
  // waits for the next serving process.
  sockets.disarm_all();
  EXPECT_TRUE(connects(a.addr()));
  EXPECT_TRUE(connects(b.addr()));

  // Dropped again, and the broker lets go too: nobody holds the socket, and it is gone.
  ASSERT_TRUE(sockets.ensure(model_of({a.addr()}), 2).has_value());
  broker.release(b.addr());
  EXPECT_FALSE(connects(b.addr()));
  EXPECT_TRUE(connects(a.addr()));
}

TEST(Sockets, AdoptedSocketsAreRegisteredUnderTheirKeys) {
  auto events = testing::capture_events();

  const Port a;
  auto first = kiv::core::runtime::SharedListener::bind(a.addr());
  auto second = kiv::core::runtime::SharedListener::bind(a.addr());
  ASSERT_TRUE(first && second);
  const int first_fd = ::fcntl((*first)->fd(), F_DUPFD_CLOEXEC, 3);
  const int second_fd = ::fcntl((*second)->fd(), F_DUPFD_CLOEXEC, 3);
  const int not_open = static_cast<int>(::sysconf(_SC_OPEN_MAX)) + 10;

  std::vector<AdoptedListener> handed;
  handed.push_back({a.addr(), 0, UniqueFd(first_fd)});
  handed.push_back({a.addr(), 0, UniqueFd(second_fd)});  // the later one wins
  handed.push_back({a.addr(), 1, UniqueFd(not_open)});   // cannot be used: skipped
  Sockets sockets;
  sockets.adopt(std::move(handed));

  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_EQ(sockets.get(a.addr(), 0)->fd(), second_fd);
  EXPECT_EQ(::fcntl(first_fd, F_GETFD), -1);  // the replaced one is closed
  EXPECT_THAT(events->events(),
              ElementsAre("ERROR kivd: could not adopt a broker listener addr=" +
                          a.addr().to_string() + " core=1 err=Bad file descriptor (os error 9)\n"));

  // The skipped key is bound anew; the adopted one is kept.
  ASSERT_TRUE(sockets.ensure(model_of({a.addr()}), 2).has_value());
  EXPECT_EQ(sockets.get(a.addr(), 0)->fd(), second_fd);
  EXPECT_NE(sockets.get(a.addr(), 1), nullptr);
  log::install(log::Subscriber{});
}

TEST(Sockets, EachThreadTakesEveryIndexThatFallsToIt) {
  const Port a;
  Sockets sockets;
  ASSERT_TRUE(sockets.ensure(model_of({a.addr()}), 4).has_value());
  struct Case {
    unsigned n;
    unsigned core;
    std::vector<std::uint64_t> indices;
  };
  const Case cases[] = {
      {4, 2, {2}}, {2, 0, {0, 2}},       {2, 1, {1, 3}}, {3, 0, {0, 3}},
      {3, 2, {2}}, {1, 0, {0, 1, 2, 3}}, {8, 5, {}},  // more threads than sockets: the registry is
                                                      // ensured first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " core=" << c.core);
    std::vector<std::uint64_t> got;
    for (const auto& [index, listener] : sockets.for_thread(a.addr(), c.core, c.n)) {
      EXPECT_EQ(listener, sockets.get(a.addr(), index));
      got.push_back(index);
    }
    EXPECT_THAT(got, ElementsAreArray(c.indices));
  }
  EXPECT_TRUE(sockets.for_thread(Port().addr(), 0, 1).empty());
}

}  // namespace
}  // namespace kivd
