/*
 * Checks the address rules that decide which clients a list lets in, from their text form to the
 * match. Rule texts go through parse_acl_arg and client texts through IpAddr::parse, so most
 * matching cases also exercise the parsers. Matching is tested first on raw bits, then on single
 * rules, then on ordered lists where the first covering rule decides. The parser is then tested on
 * accepted and refused texts, and resolver settings are tested for equality separately.
 */
#include "kiv/ir/phase.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ir::phase {
namespace {

using common::IpAddr;

// A text that does not parse records a failure but does not stop the test; the default address
// returned then only keeps the caller running.
IpAddr ip(std::string_view text) {
  const auto addr = IpAddr::parse(text);
  EXPECT_TRUE(addr.has_value()) << text;
  return addr.value_or(IpAddr{});
}

// A rule as the front end builds it from `allow`/`deny`.
IpCidr rule(std::string_view text) {
  const auto arg = parse_acl_arg(text);
  EXPECT_TRUE(arg.has_value()) << text;
  // EXPECT_TRUE does not end the function, so this return is what keeps the dereferences below off
  // an empty result.
  if (!arg) return {};
  // The parser reports `all` as its own alternative, not as a range, so it is turned into the rule
  // value here. Anything else that is not a range, such as `unix:`, fails the check below.
  if (std::holds_alternative<acl_arg::All>(*arg)) return IpCidr::all();
  const IpCidr* cidr = std::get_if<IpCidr>(&*arg);
  EXPECT_NE(cidr, nullptr) << text;
  return cidr != nullptr ? *cidr : IpCidr{};
}

TEST(PrefixEq, ComparesWholeBytesThenTheHighBitsOfTheNext) {
  // The arrays agree in the first two bytes and in the top three bits of the third, so the first
  // difference is the 20th bit: 19 bits match and 20 do not.
  const std::array<std::uint8_t, 3> a = {0x0A, 0xF0, 0b1010'0000};
  const std::array<std::uint8_t, 3> b = {0x0A, 0xF0, 0b1011'1111};
  EXPECT_TRUE(prefix_eq(a, b, 0));
  EXPECT_TRUE(prefix_eq(a, b, 16));
  EXPECT_TRUE(prefix_eq(a, b, 19));   // 101 == 101
  EXPECT_FALSE(prefix_eq(a, b, 20));  // 1010 != 1011
  EXPECT_FALSE(prefix_eq(a, b, 24));
  // Byte strings too short for the prefix never agree, and are not read past their end.
  EXPECT_FALSE(prefix_eq(std::span(a).first(2), b, 17));
  // 25 bits need a fourth byte, which neither array has.
  EXPECT_FALSE(prefix_eq(a, b, 25));
}

TEST(IpCidr, ContainsByFamilyAndPrefix) {
  struct Case {
    std::string_view rule;
    std::string_view client;
    bool contained;
  };
  const std::vector<Case> cases = {
      // IPv4 prefixes.
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"192.0.2.7", "192.0.2.7", true},  // no prefix: the whole address
      {"192.0.2.7", "192.0.2.6", false},
      {"192.0.2.7/32", "192.0.2.8", false},
      {"192.168.1.77/24", "192.168.1.5", true},  // host bits kept, still covered
      {"192.168.1.77/24", "192.168.2.77", false},
      {"172.16.0.0/12", "172.31.255.255", true},  // ends mid-byte
      {"172.16.0.0/12", "172.32.0.0", false},
      {"172.16.0.0/12", "172.15.255.255", false},
      {"255.255.255.255/31", "255.255.255.254", true},
      // IPv6 prefixes.
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"::/0", "fe80::1", true},
      {"::/0", "192.0.2.1", false},
      {"::1", "::1", true},  // no prefix: the whole address
      {"::1", "::2", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/127", "2001:db8::", true},
      {"2001:db8::1/127", "2001:db8::2", false},
      {"2001:db8::ff/120", "2001:db8::1", true},  // bits beyond the prefix as written
      // An IPv4-mapped client is the IPv4 client it carries for IPv4 rules...
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"0.0.0.0/0", "::ffff:198.51.100.1", true},
      {"192.0.2.9", "::ffff:192.0.2.9", true},
      // ...but an address that only looks alike is not mapped.
      {"10.0.0.0/8", "::10.1.2.3", false},
      {"10.0.0.0/8", "::fffe:10.1.2.3", false},
      {"10.0.0.0/8", "64:ff9b::10.1.2.3", false},
      // ...and it is still an IPv6 address for IPv6 rules.
      {"::ffff:0:0/96", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::/0", "::ffff:10.1.2.3", true},
      {"2001:db8::/32", "::ffff:10.1.2.3", false},
      // A plain IPv4 client is never matched by an IPv6 rule.
      {"::ffff:0:0/96", "10.1.2.3", false},
      // "all" covers both families.
      {"all", "192.0.2.1", true},
      {"all", "0.0.0.0", true},
      {"all", "2001:db8::1", true},
      {"all", "::", true},
      {"all", "::ffff:192.0.2.1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rule << " vs " << c.client);
    EXPECT_EQ(rule(c.rule).contains(ip(c.client)), c.contained);
  }
}

// The first rule that covers a client decides, as the access phase reads the list.
bool admitted(const std::vector<std::pair<bool, IpCidr>>& rules, const IpAddr& client) {
  // Order matters: a broad rule placed early hides every later one it covers.
  for (const auto& [allow, cidr] : rules) {
    if (cidr.contains(client)) return allow;
  }
  // A client that no rule covers is admitted, so an allow list restricts nobody unless it ends in
  // a deny that covers the rest.
  return true;
}

TEST(IpCidr, AnIpv4AllowListEndingInDenyAllAdmitsNoOtherClient) {
  const std::vector<std::pair<bool, IpCidr>> rules = {{true, rule("10.0.0.0/8")},
                                                      {false, rule("all")}};
  EXPECT_TRUE(admitted(rules, ip("10.9.8.7")));
  EXPECT_TRUE(admitted(rules, ip("::ffff:10.9.8.7")));
  EXPECT_FALSE(admitted(rules, ip("192.0.2.1")));
  EXPECT_FALSE(admitted(rules, ip("::ffff:192.0.2.1")));
  // The IPv4 rule does not cover an IPv6 client, so the decision falls to `all`, which spans both
  // families.
  EXPECT_FALSE(admitted(rules, ip("2001:db8::1")));
  EXPECT_FALSE(admitted(rules, ip("::1")));
  // An IPv6 address that embeds 10/8 without being mapped is an IPv6 client.
  EXPECT_FALSE(admitted(rules, ip("::10.9.8.7")));

  // A deny list for one IPv4 range does not let the range in through a dual-stack socket.
  const std::vector<std::pair<bool, IpCidr>> deny = {{false, rule("192.0.2.0/24")}};
  EXPECT_FALSE(admitted(deny, ip("::ffff:192.0.2.200")));
  EXPECT_TRUE(admitted(deny, ip("::ffff:198.51.100.1")));
}

TEST(IpCidr, HandBuiltValuesNeverReadBeyondTheirFamily) {
  // The front end bounds prefix lengths; a value built otherwise is cut to the family width.
  IpCidr v4{IpFamily::V4, {192, 0, 2, 1, 0xFF}, 40};
  // A length of 40 would reach the fifth byte, 0xFF, which is not part of an IPv4 address; cut to
  // 32, only the four address bytes are compared.
  EXPECT_TRUE(v4.contains(ip("192.0.2.1")));
  EXPECT_TRUE(v4.contains(ip("::ffff:192.0.2.1")));
  IpCidr v6{IpFamily::V6, {0x20, 0x01}, 200};
  EXPECT_TRUE(v6.contains(ip("2001::")));

  // The factory applies the same limit when it builds the value: 99 becomes 32 for IPv4, and 200
  // becomes 128 for IPv6.
  EXPECT_EQ(IpCidr::of(ip("10.0.0.1"), 99).prefix_len, 32);
  EXPECT_EQ(IpCidr::of(ip("::1"), 200).prefix_len, 128);
}

TEST(ParseAclArg, ReadsAddressesAndPrefixes) {
  struct Case {
    std::string_view text;
    IpFamily family;
    std::string_view addr;
    std::uint8_t prefix_len;
  };
  const std::vector<Case> cases = {
      {"192.0.2.0/24", IpFamily::V4, "192.0.2.0", 24},
      {"192.0.2.7/24", IpFamily::V4, "192.0.2.7", 24},  // host bits kept
      {"10.0.0.1", IpFamily::V4, "10.0.0.1", 32},
      {"10.0.0.0/+8", IpFamily::V4, "10.0.0.0", 8},
      {"10.0.0.0/08", IpFamily::V4, "10.0.0.0", 8},
      {"0.0.0.0/0", IpFamily::V4, "0.0.0.0", 0},
      {"1.2.3.4/32", IpFamily::V4, "1.2.3.4", 32},
      {"2001:db8::/32", IpFamily::V6, "2001:db8::", 32},
      {"::1", IpFamily::V6, "::1", 128},
      {"::/0", IpFamily::V6, "::", 0},
      {"::ffff:10.0.0.0/104", IpFamily::V6, "::ffff:10.0.0.0", 104},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128", IpFamily::V6,
       "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", 128},
      {"2001:DB8::1/64", IpFamily::V6, "2001:db8::1", 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto arg = parse_acl_arg(c.text);
    // The message is evaluated only on failure, so error() is not called on a result that holds a
    // value.
    ASSERT_TRUE(arg.has_value()) << arg.error().message();
    const IpCidr* cidr = std::get_if<IpCidr>(&*arg);
    ASSERT_NE(cidr, nullptr);
    EXPECT_EQ(*cidr, IpCidr::of(ip(c.addr), c.prefix_len));
    EXPECT_EQ(cidr->family, c.family);
    EXPECT_EQ(cidr->prefix_len, c.prefix_len);
  }
  EXPECT_EQ(parse_acl_arg("all"), AclArg(acl_arg::All{}));
  EXPECT_EQ(parse_acl_arg("unix:"), AclArg(acl_arg::Unix{}));
}

TEST(ParseAclArg, RefusesWithTheOffendingPart) {
  using Kind = AclArgError::Kind;
  struct Case {
    std::string_view text;
    Kind kind;
    std::string_view part;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/33", Kind::BadPrefix, "33"},
      {"10.0.0.0/", Kind::BadPrefix, ""},
      {"10.0.0.0/-1", Kind::BadPrefix, "-1"},
      {"10.0.0.0/+", Kind::BadPrefix, "+"},
      {"10.0.0.0/++8", Kind::BadPrefix, "++8"},
      {"10.0.0.0/x", Kind::BadPrefix, "x"},
      {"10.0.0.0/8/8", Kind::BadPrefix, "8/8"},
      {"10.0.0.0/ 8", Kind::BadPrefix, " 8"},
      {"10.0.0.0/4294967304", Kind::BadPrefix, "4294967304"},  // 8 modulo 2^32
      {"::/129", Kind::BadPrefix, "129"},
      {"10.0.0.256", Kind::BadAddress, "10.0.0.256"},
      {"10.0.0", Kind::BadAddress, "10.0.0"},
      {"010.0.0.1", Kind::BadAddress, "010.0.0.1"},
      {"10.0.0.1 ", Kind::BadAddress, "10.0.0.1 "},
      {"ALL", Kind::BadAddress, "ALL"},
      {"unix:/run/a.sock", Kind::BadAddress, "unix:"},
      {"", Kind::BadAddress, ""},
      {"/8", Kind::BadAddress, ""},
      {"[::1]", Kind::BadAddress, "[::1]"},
      {"fe80::1%eth0", Kind::BadAddress, "fe80::1%eth0"},
      {"1:2:3:4:5:6:7:8:9", Kind::BadAddress, "1:2:3:4:5:6:7:8:9"},
      {std::string_view("10.0.0.1\0junk", 13), Kind::BadAddress,
       std::string_view("10.0.0.1\0junk", 13)},
  };
  for (const Case& c : cases) {
    // The quotes make empty texts and stray spaces visible in a failure trace.
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    const auto arg = parse_acl_arg(c.text);
    ASSERT_FALSE(arg.has_value());
    EXPECT_EQ(arg.error().kind, c.kind);
    EXPECT_EQ(arg.error().part, c.part);
  }
  EXPECT_EQ(parse_acl_arg("10.0.0.0/33").error().message(), "invalid prefix length `33`");
  EXPECT_EQ(parse_acl_arg("10.0.0.256").error().message(), "invalid address `10.0.0.256`");
}

TEST(ResolverConfig, EqualityComparesEveryField) {
  ResolverConfig base;
  base.addresses = {common::SocketAddr(ip("192.0.2.53"), 53)};
  base.valid_ms = 30000;
  EXPECT_EQ(base.timeout_ms, 30000u);
  EXPECT_TRUE(base.ipv6);

  const ResolverConfig copy = base;
  EXPECT_EQ(copy, base);

  // Each variant starts again from base, so exactly one field differs and a comparison that
  // skipped that field would be caught.
  ResolverConfig other = base;
  other.ipv6 = false;
  EXPECT_NE(other, base);
  other = base;
  // An unset valid_ms must differ from a set one.
  other.valid_ms.reset();
  EXPECT_NE(other, base);
  other = base;
  other.timeout_ms = 5000;
  EXPECT_NE(other, base);
  other = base;
  // The same address listed twice is not equal to it listed once.
  other.addresses.push_back(other.addresses.front());
  EXPECT_NE(other, base);
  other = base;
  // Only the port differs here.
  other.addresses = {common::SocketAddr(ip("192.0.2.53"), 5353)};
  EXPECT_NE(other, base);
}

}  // namespace
}  // namespace kiv::ir::phase
