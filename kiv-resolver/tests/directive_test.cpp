/*
 * Checks how the arguments of the "resolver" and "resolver_timeout" directives become settings or
 * errors. Most tests walk a table of cases, with SCOPED_TRACE naming the row that failed. Names
 * are answered by a TableLookup, which also records what it was asked, so the tests pin both the
 * outcome and which arguments caused a lookup. One test goes through the system resolver instead.
 */
#include "kiv/resolver/directive.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lookup_fake.hpp"

namespace kiv::resolver {
namespace {

using common::SocketAddr;
using testing::addr;
using Addrs = std::vector<SocketAddr>;
using Args = std::vector<std::string>;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The largest millisecond count the parsers accept; one more, or a unit that multiplies past it,
// must be refused.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Brackets keep empty arguments visible in a failure trace: no arguments print as nothing, one
// empty argument as [].
std::string join(const Args& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// A bare number counts seconds, and the result is held in milliseconds, so the limit depends on
// the unit. A day is 86400000 ms: 213503982334 days come to 18446744073657600000 ms, which still
// fits in 64 bits, while one day more does not. The largest 64-bit number is fine with "ms" but
// overflows as seconds, where it is multiplied by 1000. Units are lower case, and only one number
// with one unit is taken.
TEST(ParseTime, UnitsAndBadForms) {
  struct Case {
    const char* text;
    std::optional<DurationMs> expected;
  };
  const Case cases[] = {
      {"0", DurationMs(0)},
      {"0s", DurationMs(0)},
      {"0ms", DurationMs(0)},
      {"10", seconds(10)},
      {"10s", seconds(10)},
      {"5ms", DurationMs(5)},
      {"3m", minutes(3)},
      {"1h", hours(1)},
      {"2d", days(2)},
      {"0010", seconds(10)},
      {"18446744073709551615ms", DurationMs(U64_MAX)},
      {"213503982334d", DurationMs(213503982334ULL * 86400000ULL)},
      // Overflow of the number itself or of its product with the unit.
      {"18446744073709551616ms", {}},
      {"18446744073709551615", {}},
      {"18446744073709551615s", {}},
      {"213503982335d", {}},
      {"", {}},
      {"s", {}},
      {"ms", {}},
      {"1h30m", {}},
      {"5sms", {}},
      {"5mss", {}},
      {"+5s", {}},
      {"-5", {}},
      {"1.5s", {}},
      {"5 s", {}},
      {" 5", {}},
      {"5M", {}},
      {"5S", {}},
      {"5x", {}},
      {"5y", {}},
      {"5w", {}},
      {"5\xC3\xA9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_time(c.text), c.expected);
  }
}

TEST(ParseResolver, Accepted) {
  struct Case {
    Args args;
    Addrs servers;
    // Empty when no valid= was given, which differs from valid=0, a lifetime of zero.
    std::optional<DurationMs> valid;
    bool ipv6;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, {addr("127.0.0.1", 53)}, {}, true},
      {{"[::1]:5353"}, {addr("::1", 5353)}, {}, true},
      {{"::1"}, {addr("::1", 53)}, {}, true},
      {{"[10.0.0.1]"}, {addr("10.0.0.1", 53)}, {}, true},
      {{"10.0.0.1:+53"}, {addr("10.0.0.1", 53)}, {}, true},
      {{"10.0.0.1:0053"}, {addr("10.0.0.1", 53)}, {}, true},
      {{"[::1]:+5353"}, {addr("::1", 5353)}, {}, true},
      {{"10.0.0.1:65535"}, {addr("10.0.0.1", 65535)}, {}, true},
      {{"1.1.1.1", "1.1.1.1"}, {addr("1.1.1.1", 53), addr("1.1.1.1", 53)}, {}, true},
      {{"10.0.0.2", "valid=5ms", "10.0.0.1:54", "ipv6=off"},
       {addr("10.0.0.2", 53), addr("10.0.0.1", 54)},
       DurationMs(5),
       false},
      {{"valid=10", "1.2.3.4"}, {addr("1.2.3.4", 53)}, seconds(10), true},
      {{"valid=10", "valid=2d", "1.2.3.4"}, {addr("1.2.3.4", 53)}, days(2), true},
      {{"valid=0", "1.2.3.4"}, {addr("1.2.3.4", 53)}, DurationMs(0), true},
      {{"ipv6=off", "ipv6=on", "1.2.3.4"}, {addr("1.2.3.4", 53)}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    // A new table for each row, so that asked() holds this row's lookups only; literals and
    // options must leave it empty.
    TableLookup lookup;
    auto got = parse_resolver(c.args, lookup);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->servers, c.servers);
    EXPECT_EQ(got->valid, c.valid);
    EXPECT_EQ(got->ipv6, c.ipv6);
    EXPECT_TRUE(lookup.asked().empty());
  }
}

TEST(ParseResolver, NamesContributeAllTheirAddressesInOrder) {
  TableLookup lookup({{"ns.example", {addr("10.0.0.1", 0), addr("::2", 0), addr("10.0.0.1", 0)}}});
  auto got = parse_resolver(Args{"10.9.9.9", "ns.example:5300", "10.9.9.9:5300"}, lookup);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->servers, (Addrs{addr("10.9.9.9", 53), addr("10.0.0.1", 5300), addr("::2", 5300),
                                 addr("10.9.9.9", 5300)}));
  // The lookup gets the bare name, without the port.
  EXPECT_EQ(lookup.asked(), std::vector<std::string>{"ns.example"});
}

// A port is checked before its host is looked up, so ns.example:0 fails without a lookup. Text
// that leaves no host or has broken brackets counts as a host not found, also without one. For
// [ns.example]:5300 the lookup is asked for ns.example, yet the message quotes the whole argument.
TEST(ParseResolver, Refused) {
  struct Case {
    Args args;
    const char* message;
    std::vector<std::string> asked;  // names handed to the system resolver
  };
  const Case cases[] = {
      {{}, "invalid number of arguments in \"resolver\" directive", {}},
      {{"valid=30s"}, "no name servers defined", {}},
      {{"ipv6=off", "valid=1s"}, "no name servers defined", {}},
      {{"10.0.0.1:0"}, "invalid port in resolver \"10.0.0.1:0\"", {}},
      {{"10.0.0.1:65536"}, "invalid port in resolver \"10.0.0.1:65536\"", {}},
      {{"10.0.0.1:"}, "invalid port in resolver \"10.0.0.1:\"", {}},
      {{"10.0.0.1:+"}, "invalid port in resolver \"10.0.0.1:+\"", {}},
      {{"10.0.0.1:++53"}, "invalid port in resolver \"10.0.0.1:++53\"", {}},
      {{"10.0.0.1:-53"}, "invalid port in resolver \"10.0.0.1:-53\"", {}},
      {{"10.0.0.1:5x"}, "invalid port in resolver \"10.0.0.1:5x\"", {}},
      {{"[::1]:"}, "invalid port in resolver \"[::1]:\"", {}},
      {{"ns.example:0"}, "invalid port in resolver \"ns.example:0\"", {}},
      {{":53"}, "host not found in resolver \":53\"", {}},
      {{"[::1"}, "host not found in resolver \"[::1\"", {}},
      {{"[::1]x"}, "host not found in resolver \"[::1]x\"", {}},
      {{""}, "host not found in resolver \"\"", {}},
      {{"[]"}, "host not found in resolver \"[]\"", {}},
      {{"ns.example"}, "host not found in resolver \"ns.example\"", {"ns.example"}},
      {{"[ns.example]:5300"}, "host not found in resolver \"[ns.example]:5300\"", {"ns.example"}},
      // Option prefixes are exact; anything else is a name server.
      {{"Valid=5s"}, "host not found in resolver \"Valid=5s\"", {"Valid=5s"}},
      {{"ipv6=yes"}, "invalid parameter: ipv6=yes", {}},
      {{"ipv6=ON"}, "invalid parameter: ipv6=ON", {}},
      {{"ipv6="}, "invalid parameter: ipv6=", {}},
      {{"ipv6=off "}, "invalid parameter: ipv6=off ", {}},
      {{"valid=1h30m"}, "invalid parameter: valid=1h30m", {}},
      {{"valid=+5s"}, "invalid parameter: valid=+5s", {}},
      {{"valid=s"}, "invalid parameter: valid=s", {}},
      {{"valid="}, "invalid parameter: valid=", {}},
      {{"valid=18446744073709551615s"}, "invalid parameter: valid=18446744073709551615s", {}},
      // The first failing argument wins and nothing after it is looked up.
      {{"ipv6=yes", "10.0.0.1:0"}, "invalid parameter: ipv6=yes", {}},
      {{"10.0.0.1:0", "ipv6=yes"}, "invalid port in resolver \"10.0.0.1:0\"", {}},
      {{"1.2.3.4", "valid=x", "ns.example"}, "invalid parameter: valid=x", {}},
      {{"ns.example", "ns2.example"}, "host not found in resolver \"ns.example\"", {"ns.example"}},
      {{"ok.example", "ns.example", "ns2.example"},
       "host not found in resolver \"ns.example\"",
       {"ok.example", "ns.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    // Only ok.example has an answer; any other name that reaches the table fails.
    TableLookup lookup({{"ok.example", {addr("10.0.0.1", 0)}}});
    auto got = parse_resolver(c.args, lookup);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.message);
    // Comparing the whole list also proves where parsing stopped: with ok.example, ns.example and
    // ns2.example, the second name fails and the third must not appear.
    EXPECT_EQ(lookup.asked(), c.asked);
  }
}

// Compares the error values rather than their texts, which pins the kind of error as well as the
// argument inside it. The argument must come back whole, brackets and trailing colon included.
TEST(ParseResolver, ErrorsCarryTheArgumentAsWritten) {
  TableLookup lookup;
  EXPECT_EQ(parse_resolver(Args{"[::1]:"}, lookup).error(), DirectiveError{InvalidPort{"[::1]:"}});
  EXPECT_EQ(parse_resolver(Args{"[::1"}, lookup).error(), DirectiveError{HostNotFound{"[::1"}});
  EXPECT_EQ(parse_resolver(Args{"valid="}, lookup).error(),
            DirectiveError{InvalidParameter{"valid="}});
  EXPECT_EQ(parse_resolver(Args{}, lookup).error(), DirectiveError{ArgCount{"resolver"}});
  EXPECT_EQ(parse_resolver(Args{"valid=1s"}, lookup).error(), DirectiveError{NoNameServers{}});
}

// Splitting takes the brackets off but does not ask whether the host is an address, so names pass
// too. The colons of an unbracketed IPv6 address are not read as a port separator: fe80::1%eth0
// stays whole, zone included, and gets port 53.
TEST(SplitResolverHostPort, HostViewsTheArgument) {
  struct Case {
    const char* arg;
    const char* host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"[::1]:5353", "::1", 5353},
      {"[::1]", "::1", 53},
      {"fe80::1%eth0", "fe80::1%eth0", 53},
      {"ns.example", "ns.example", 53},
      {"ns.example:+0054", "ns.example", 54},
      {"[ns.example]:1", "ns.example", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto got = split_resolver_host_port(c.arg);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

// The real system resolver, with a name that the hosts file answers.
TEST(ParseResolverSystem, NamesGoThroughTheSystemResolver) {
  SystemLookup lookup;
  auto got = parse_resolver(Args{"localhost:5353"}, lookup);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Looks for one address instead of comparing the list, because localhost may also resolve to ::1
  // and the order depends on the machine.
  EXPECT_NE(std::find(got->servers.begin(), got->servers.end(), addr("127.0.0.1", 5353)),
            got->servers.end());
}

// The directive takes exactly one time value, read by the same rules as valid=. No argument and
// two arguments are both count errors, whereas a single empty argument is an invalid value. Unlike
// the errors of "resolver", the invalid value message does not quote the argument.
TEST(ParseResolverTimeout, OneTimeValue) {
  struct Case {
    Args args;
    std::optional<DurationMs> expected;
    const char* message;
  };
  const Case cases[] = {
      {{"30s"}, seconds(30), ""},
      {{"0"}, DurationMs(0), ""},
      {{"250ms"}, DurationMs(250), ""},
      {{"18446744073709551615ms"}, DurationMs(U64_MAX), ""},
      {{"18446744073709551615s"}, {}, "\"resolver_timeout\" directive invalid value"},
      {{"5x"}, {}, "\"resolver_timeout\" directive invalid value"},
      {{"5M"}, {}, "\"resolver_timeout\" directive invalid value"},
      {{""}, {}, "\"resolver_timeout\" directive invalid value"},
      {{}, {}, "invalid number of arguments in \"resolver_timeout\" directive"},
      {{"5s", "6s"}, {}, "invalid number of arguments in \"resolver_timeout\" directive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(join(c.args));
    auto got = parse_resolver_timeout(c.args);
    // The expected value decides which half of the row counts; message is left empty where parsing
    // succeeds.
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::resolver
