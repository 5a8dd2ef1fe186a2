#include "kiv/proxy/upstream/destination.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/engine/action.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kiv::proxy::upstream {

using server::Routing;
namespace {

namespace target = engine::phases::proxy_target;

std::shared_ptr<const ir::IrConfig> two_groups() {
  auto model = std::make_shared<ir::IrConfig>();
  for (const auto& [name, port] : {std::pair{"a", 8001}, std::pair{"b", 8002}}) {
    ir::Upstream u;
    u.name = name;
    u.id = static_cast<ir::UpstreamRef>(model->upstreams.size());
    ir::Endpoint e;
    e.addr =
        common::SocketAddr(*common::IpAddr::parse("127.0.0.1"), static_cast<std::uint16_t>(port));
    u.endpoints = {e};
    model->upstreams.push_back(u);
  }
  return model;
}

engine::phases::Action::Proxy proxy_to(engine::phases::ProxyTarget to) {
  engine::phases::Action::Proxy action;
  action.destination.target = std::move(to);
  action.limits.connect_timeout_secs = 3;
  action.limits.send_timeout_secs = 4;
  action.limits.read_timeout_secs = 5;
  action.limits.next_upstream_tries = 2;
  return action;
}

// Which group each kind of target finds: configured ones at once, by reference or by the
// rendered host; any other host only by resolution; an unknown reference not at all.
TEST(DestinationTest, FindsConfiguredGroupsAtOnceAndLeavesOtherHostsToResolution) {
  const Routing routing(two_groups());
  struct Case {
    std::string what;
    engine::phases::ProxyTarget to;
    std::optional<std::string> group;  // the group found; none: left to resolution
    bool fails = false;                // answered 500
  };
  const std::vector<Case> cases = {
      {"a reference", target::Upstream{1}, "b"},
      {"a reference to no group", target::Upstream{7}, std::nullopt, true},
      {"a host naming a group", target::Dynamic{"a", 80, std::nullopt}, "a"},
      {"a host naming none", target::Dynamic{"example.test", 80, std::nullopt}, std::nullopt},
      // The name must match exactly: with a port it is a host to resolve.
      {"a group's name with a port", target::Dynamic{"a:8001", 80, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const engine::phases::Action::Proxy action = proxy_to(c.to);
    const auto found = find_destination(routing, action, "GET", 9);
    if (c.fails) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().status, 500);
      EXPECT_EQ(found.error().message, "");
      continue;
    }
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->resolved(), c.group.has_value());
    if (!c.group) continue;
    EXPECT_EQ(found->group().name, *c.group);
    EXPECT_EQ(found->state().name, *c.group);
    EXPECT_FALSE(found->one_off());
    EXPECT_EQ(found->timeouts().connect.count(), 3);
    EXPECT_EQ(found->timeouts().send.count(), 4);
    EXPECT_EQ(found->timeouts().read.count(), 5);
    EXPECT_EQ(found->timeouts().client_body.count(), 9);
    EXPECT_EQ(found->next_upstream_tries(), 2u);
    EXPECT_EQ(found->tls(), nullptr);
    EXPECT_EQ(found->tls_identity(), nullptr);
  }
}

// A request may go out again once it may have reached an upstream unless its method is one
// that must not be repeated, and `non_idempotent` lifts that for all.
TEST(DestinationTest, RequestGoesAgainByItsMethodUnlessNonIdempotentAllowsAll) {
  const Routing routing(two_groups());
  struct Case {
    std::string method;
    bool non_idempotent;
    bool resendable;
  };
  const std::vector<Case> cases = {
      {"GET", false, true},   {"PUT", false, true},   {"DELETE", false, true},
      {"POST", false, false}, {"LOCK", false, false}, {"PATCH", false, false},
      {"post", false, true},  // methods are compared exactly
      {"POST", true, true},   {"PATCH", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.non_idempotent ? " non_idempotent" : ""));
    engine::phases::Action::Proxy action = proxy_to(target::Upstream{0});
    action.limits.next_upstream.non_idempotent = c.non_idempotent;
    const auto found = find_destination(routing, action, c.method, 60);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->resendable(), c.resendable);
  }
}

// What a background refresh keeps outlives the request's action: the TLS settings and their
// identity toward the group, the hash key and the time-outs are its own.
TEST(DestinationTest, KeptCopyOwnsWhatTheActionHeld) {
  const Routing routing(two_groups());
  std::optional<Destination> kept;
  {
    auto action = std::make_unique<engine::phases::Action::Proxy>(proxy_to(target::Upstream{1}));
    ir::UpstreamTls tls;
    tls.name = std::string("upstream.test");
    tls.trusted_certificate = std::string("/etc/kiv/ca.pem");
    tls.verify = true;
    tls.server_name = true;
    action->destination.tls = &tls;
    action->destination.hash_key = std::string("a key longer than any inline string buffer");
    auto found = find_destination(routing, *action, "GET", 9);
    ASSERT_TRUE(found.has_value());
    ASSERT_NE(found->tls_identity(), nullptr);
    EXPECT_EQ(found->tls_identity()->name, "upstream.test");
    kept.emplace(found->kept());
    // The action goes with the request, and the request's destination with it.
  }
  // Moved once more, as into the refresh's task.
  const Destination moved = std::move(*kept);
  kept.reset();
  EXPECT_EQ(moved.group().name, "b");
  ASSERT_NE(moved.tls(), nullptr);
  EXPECT_EQ(moved.tls()->name, "upstream.test");
  EXPECT_EQ(moved.tls()->trusted_certificate, "/etc/kiv/ca.pem");
  EXPECT_TRUE(moved.tls()->verify);
  ASSERT_NE(moved.tls_identity(), nullptr);
  EXPECT_EQ(*moved.tls_identity(), TlsIdentity::of(*moved.tls(), "b"));
  EXPECT_EQ(moved.inputs().hash_key, "a key longer than any inline string buffer");
  EXPECT_EQ(moved.timeouts().read.count(), 5);
  EXPECT_EQ(moved.next_upstream_tries(), 2u);
}

}  // namespace
}  // namespace kiv::proxy::upstream
