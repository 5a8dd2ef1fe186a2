#include "kiv/engine/realip.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kiv::engine::realip {
namespace {

using common::IpAddr;
using ir::phase::IpCidr;

IpAddr ip(std::string_view text) {
  const auto addr = IpAddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  // EXPECT_TRUE only records a failure and the test goes on, so a bad address falls back to a
  // default one instead of reading an empty optional.
  return addr.value_or(IpAddr());
}

ir::RealIp trusting(std::string_view prefix, std::uint8_t len, bool recursive) {
  ir::RealIp config;
  config.trusted.push_back(IpCidr::of(ip(prefix), len));
  config.recursive = recursive;
  return config;
}

TEST(RealIp, TakesTheClientFromATrustedProxysHeader) {
  struct Case {
    std::string_view peer;
    std::optional<std::string_view> header;
    std::string_view plain;      // not recursive
    std::string_view recursive;  // recursive
  };
  const Case cases[] = {
      {"10.1.2.3", "203.0.113.7, 10.0.0.5", "10.0.0.5", "203.0.113.7"},
      // Everything trusted: the leftmost address.
      {"10.1.2.3", "10.0.0.9, 10.0.0.5", "10.0.0.5", "10.0.0.9"},
      {"10.1.2.3", "1.1.1.1, 2.2.2.2, 10.0.0.1", "10.0.0.1", "2.2.2.2"},
      // Untrusted peers keep their own address whatever they send.
      {"192.0.2.1", "203.0.113.7", "192.0.2.1", "192.0.2.1"},
      // Pieces that are not addresses are skipped; white space around them is not part.
      {"10.1.2.3", "unknown, 198.51.100.2", "198.51.100.2", "198.51.100.2"},
      {"10.1.2.3", "198.51.100.2, unknown", "198.51.100.2", "198.51.100.2"},
      {"10.1.2.3", " \t203.0.113.7\t ", "203.0.113.7", "203.0.113.7"},
      {"10.1.2.3", "2001:db8::1", "2001:db8::1", "2001:db8::1"},
      {"10.1.2.3", "[2001:db8::1], 198.51.100.3:80", "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", "no address at all", "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", "", "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", ",,", "10.1.2.3", "10.1.2.3"},
      {"10.1.2.3", std::nullopt, "10.1.2.3", "10.1.2.3"},
      // A dual-stack socket's form of a trusted IPv4 peer is trusted as well.
      {"::ffff:10.1.2.3", "203.0.113.7", "203.0.113.7", "203.0.113.7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + std::string(c.header.value_or("(none)")));
    EXPECT_EQ(resolve(trusting("10.0.0.0", 8, false), ip(c.peer), c.header), ip(c.plain));
    EXPECT_EQ(resolve(trusting("10.0.0.0", 8, true), ip(c.peer), c.header), ip(c.recursive));
  }
}

TEST(RealIp, AnEmptyTrustedListTrustsNobody) {
  const ir::RealIp nobody;
  EXPECT_FALSE(trusted(nobody, ip("10.0.0.1")));
  EXPECT_EQ(resolve(nobody, ip("10.0.0.1"), "203.0.113.7"), ip("10.0.0.1"));

  // A /32 on IPv6 fixes the first two groups, so 2001:db8:1::5 is inside and 2001:db9::5 is not;
  // on IPv4 it is one single host.
  ir::RealIp config = trusting("2001:db8::", 32, false);
  config.trusted.push_back(IpCidr::of(ip("192.0.2.1"), 32));
  EXPECT_TRUE(trusted(config, ip("2001:db8:1::5")));
  EXPECT_FALSE(trusted(config, ip("2001:db9::5")));
  EXPECT_TRUE(trusted(config, ip("192.0.2.1")));
  EXPECT_FALSE(trusted(config, ip("192.0.2.2")));
}

}  // namespace
}  // namespace kiv::engine::realip
