/*
 * Checks the text and socket forms of addresses. Each test starts from parsed text, which is then
 * printed back, unmapped to IPv4, or paired with a port and sent through a sockaddr_storage and
 * back. Refused text gives an empty result, so the tests that dereference it at once depend on
 * valid literals.
 */
#include "kiv/common/socket_addr.hpp"

#include <gtest/gtest.h>

namespace kiv::common {
namespace {

TEST(IpAddr, ParsesStandardFormsOnly) {
  struct Case {
    const char* text;
    bool ok;
    const char* shown;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"::1", true, "::1"},
      {"2001:DB8::1", true, "2001:db8::1"},
      {"::ffff:10.0.0.1", true, "::ffff:10.0.0.1"},
      {"", false, ""},
      {"1.2.3", false, ""},
      {"256.0.0.1", false, ""},
      {"[::1]", false, ""},
      {"fe80::1%eth0", false, ""},
      {"localhost", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ip = IpAddr::parse(c.text);
    ASSERT_EQ(ip.has_value(), c.ok);
    if (ip) {
      EXPECT_EQ(ip->to_string(), c.shown);
    }
  }
}

TEST(IpAddr, RefusesEmbeddedNul) {
  EXPECT_FALSE(IpAddr::parse(std::string_view("10.0.0.1\0junk", 13)).has_value());
  EXPECT_FALSE(IpAddr::parse(std::string_view("::1\0", 4)).has_value());
}

TEST(IpAddr, MappedV4) {
  EXPECT_EQ(IpAddr::parse("::ffff:10.1.2.3")->to_v4_mapped(), IpAddr::parse("10.1.2.3"));
  EXPECT_FALSE(IpAddr::parse("::10.1.2.3")->to_v4_mapped().has_value());
  EXPECT_FALSE(IpAddr::parse("10.1.2.3")->to_v4_mapped().has_value());
}

TEST(SocketAddr, RoundTripsThroughSockaddr) {
  for (const char* text : {"192.0.2.7", "2001:db8::7"}) {
    SCOPED_TRACE(text);
    SocketAddr a(*IpAddr::parse(text), 8443);
    sockaddr_storage ss;
    const socklen_t len = a.to_sockaddr(ss);
    auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
  EXPECT_EQ(SocketAddr(*IpAddr::parse("::1"), 80).to_string(), "[::1]:80");
  EXPECT_EQ(SocketAddr(*IpAddr::parse("10.0.0.1"), 0).to_string(), "10.0.0.1:0");
  // The 2 after the % comes from the last constructor argument, since parse refuses a zone.
  EXPECT_EQ(SocketAddr(*IpAddr::parse("fe80::1"), 80, 0, 2).to_string(), "[fe80::1%2]:80");
}

}  // namespace
}  // namespace kiv::common
