/*
 * Checks the default values, copying and equality of the upstream-side records: groups with their
 * endpoints, TLS settings, map tables and zones. Each test builds its own values, so none depends
 * on another. The copy tests share one path: fill a record, copy it, compare the two, then change
 * one side and check that the other still holds what it had.
 */
#include "kiv/ir/upstream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace kiv::ir {
namespace {

// `source` has to be a valid pattern: EXPECT_TRUE records a failure with the text but does not
// return, so value() runs either way. The move turns `compiled` into an rvalue, so the pattern is
// moved out rather than copied.
pattern::Pattern compile(std::string_view source) {
  auto compiled = pattern::Pattern::config(source, false);
  EXPECT_TRUE(compiled.has_value()) << source;
  return std::move(compiled).value();
}

TEST(Upstream, DefaultsOfARecordThatSetsNothing) {
  const Upstream group;
  EXPECT_TRUE(std::holds_alternative<lb_policy::RoundRobin>(group.policy));
  EXPECT_TRUE(group.endpoints.empty());
  EXPECT_EQ(group.keepalive, 0u);

  const Endpoint endpoint;
  EXPECT_EQ(endpoint.weight, 1u);
  EXPECT_EQ(endpoint.max_fails, 1u);
  EXPECT_EQ(endpoint.fail_timeout_secs, 10u);
  EXPECT_FALSE(endpoint.down);
  EXPECT_FALSE(endpoint.backup);

  // Only error and timeout move a request on to the next endpoint.
  const NextUpstream next;
  // The twelve values match the fields by position, so reordering the flags of NextUpstream would
  // change what this checks without a compile error.
  EXPECT_EQ(next, (NextUpstream{true, true, false, false, false, false, false, false, false, false,
                                false, false}));

  const UpstreamTls tls;
  EXPECT_FALSE(tls.trusted_certificate.has_value());
  EXPECT_FALSE(tls.name.has_value());
  EXPECT_FALSE(tls.certificate.has_value());
  EXPECT_EQ(tls.verify_depth, 1u);
  EXPECT_FALSE(tls.verify);
  EXPECT_FALSE(tls.server_name);
  EXPECT_EQ(tls.min_version, TlsVersion::Tls12);

  const CacheZone cache;
  EXPECT_EQ(cache.inactive_secs, 600u);
  EXPECT_FALSE(cache.max_size.has_value());

  const MapTable map;
  EXPECT_FALSE(map.default_value.has_value());
  EXPECT_FALSE(map.hostnames);
}

TEST(Upstream, CopiesAreIndependentAndEqual) {
  Upstream group;
  group.name = "backend";
  group.policy = lb_policy::Hash{Template::literal("key")};
  Endpoint endpoint;
  endpoint.addr = common::SocketAddr(common::IpAddr::v4({10, 0, 0, 1}), 8080);
  endpoint.weight = 3;
  group.endpoints = {endpoint, endpoint};
  group.endpoints[1].backup = true;
  group.id = 2;

  Upstream copy = group;
  EXPECT_EQ(copy, group);
  // A change deep in the endpoint list must break equality and leave the source alone, which shows
  // that the list is copied and that comparison reaches into it.
  copy.endpoints[0].down = true;
  EXPECT_NE(copy, group);
  EXPECT_FALSE(group.endpoints[0].down);

  // The first pair holds the same alternative with a different value, the second pair two
  // different alternatives; both must compare unequal.
  EXPECT_NE(LbPolicy(lb_policy::Random{true}), LbPolicy(lb_policy::Random{false}));
  EXPECT_NE(LbPolicy(lb_policy::LeastConn{}), LbPolicy(lb_policy::IpHash{}));
}

TEST(UpstreamTls, DeepCopyEqualsItsSourceAndOwnsItsTexts) {
  UpstreamTls tls;
  tls.trusted_certificate = "/etc/kiv/ca.pem";
  tls.name = "backend.internal";
  tls.certificate = CertPair{"/etc/kiv/client.pem", ""};
  tls.verify_depth = 3;
  tls.verify = true;
  tls.server_name = true;
  tls.min_version = TlsVersion::Tls13;

  UpstreamTls copy = tls;
  EXPECT_EQ(copy, tls);
  // These write through the optionals into the copy's own strings, so the source must keep its
  // earlier key and name.
  copy.certificate->key = "/etc/kiv/client.key";
  copy.name->append(".example");
  EXPECT_EQ(tls.certificate->key, "");
  EXPECT_EQ(*tls.name, "backend.internal");
  EXPECT_NE(copy, tls);
}

TEST(MapTable, DeepCopyCompilesItsPatternsAgain) {
  MapTable map;
  map.exact.emplace("example.com", "site");
  map.suffixes.emplace_back(".example.org", "org");
  map.regex.emplace_back(compile("^/api/(v[0-9]+)"), "api");
  map.default_value = "none";
  map.source = 4;

  MapTable copy = map;
  EXPECT_EQ(copy, map);
  ASSERT_EQ(copy.regex.size(), 1u);
  // The copy holds a compiled expression of its own, so it outlives the source.
  map = MapTable{};
  pattern::CaptureList captures;
  ASSERT_TRUE(copy.regex[0].first.capture_ranges("/api/v2/users", captures));
  ASSERT_EQ(captures.size(), 2u);
  // Entry 0 is the whole match and entry 1 the group. "/api/" fills offsets 0 to 4 and "v2"
  // offsets 5 and 6, so the half-open range is 5 to 7.
  EXPECT_EQ(captures[1], (pattern::CaptureRange{5, 7}));
  // "/api/v2" does occur here, but at offset 4, so the `^` must survive the copy.
  EXPECT_FALSE(copy.regex[0].first.is_match("/web/api/v2"));

  // Exact keys are found by a borrowed view of the request's value.
  const std::string_view key = "example.com";
  const auto found = copy.exact.find(key);
  ASSERT_NE(found, copy.exact.end());
  EXPECT_EQ(found->second, "site");
  // A mere prefix of a stored key must not be found.
  EXPECT_EQ(copy.exact.find(std::string_view("example")), copy.exact.end());
}

TEST(Zones, EqualityComparesEveryField) {
  LimitReqZone zone{"one", Template::literal("k"), 500, 10 * 1024 * 1024};
  LimitReqZone other = zone;
  EXPECT_EQ(other, zone);
  other.rate = 1000;
  EXPECT_NE(other, zone);

  CacheZone cache{"c", "/var/cache/kiv", std::nullopt, 1048576, 600};
  CacheZone bigger = cache;
  bigger.max_size = 1 << 30;
  EXPECT_NE(bigger, cache);
}

}  // namespace
}  // namespace kiv::ir
