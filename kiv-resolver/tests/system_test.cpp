/*
 * Checks how text from a configuration becomes socket addresses, in three layers: a port string
 * alone, a bare host with a given port, and a full endpoint with a default port. Most tests pass
 * in a table-backed lookup that answers from fixed entries and records the names it was asked for,
 * so they can assert both the result and whether a lookup took place. The last test uses the
 * system lookup instead, and so depends on the machine's own name data.
 */
#include "kiv/resolver/system.hpp"

#include <fmt/format.h>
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

TEST(ParsePort, DigitsOnlyWithinRange) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // The value decides, not the length: 23 digits that amount to 53 pass, while twenty nines must
  // be refused rather than wrap round into range. Zero is refused however it is written, so an
  // accepted port lies in 1 to 65535.
  const Case cases[] = {
      {"80", 80},    {"0080", 80}, {"1", 1},    {"65535", 65535}, {"00000000000000000000053", 53},
      {"65536", {}}, {"0", {}},    {"000", {}}, {"", {}},         {"+80", {}},
      {"-1", {}},    {"8 0", {}},  {" 80", {}}, {"80x", {}},      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

TEST(ResolveEndpoint, LiteralsNeedNoLookup) {
  struct Case {
    const char* endpoint;
    Addrs expected;
  };
  // Without brackets, an address with several colons is taken whole: the 5 in "2001:db8::5"
  // belongs to the address, and the port is the default 80. An IPv6 literal needs brackets to
  // carry a port.
  const Case cases[] = {
      {"127.0.0.1:8080", {addr("127.0.0.1", 8080)}},
      {"127.0.0.1", {addr("127.0.0.1", 80)}},
      {"[::1]", {addr("::1", 80)}},
      {"::1", {addr("::1", 80)}},
      {"[::1]:8443", {addr("::1", 8443)}},
      {"[10.0.0.1]:81", {addr("10.0.0.1", 81)}},
      {"2001:db8::5", {addr("2001:db8::5", 80)}},
      {"10.0.0.1:0081", {addr("10.0.0.1", 81)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TableLookup lookup;
    auto got = resolve_endpoint(c.endpoint, 80, lookup);
    // A fatal check, because dereferencing a result that holds an error is undefined; it also ends
    // the test, so later rows do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
    EXPECT_TRUE(lookup.asked().empty());
  }
}

TEST(ResolveEndpoint, EveryFailureNamesTheEndpointAsConfigured) {
  struct Case {
    const char* endpoint;
    bool looked_up;  // the split succeeded and the name went to the system resolver
    // What the error reports as host: the whole endpoint when the split fails, otherwise the name
    // split out of it, so "[backend]:81" gives "backend".
    const char* host;
  };
  const Case cases[] = {
      {"", false, ""},
      {"[::1]:", false, "[::1]:"},
      {"[::1", false, "[::1"},
      {"[::1]x", false, "[::1]x"},
      {"[::1]:x", false, "[::1]:x"},
      {"backend:0", false, "backend:0"},
      {"backend:65536", false, "backend:65536"},
      {"backend:+80", false, "backend:+80"},
      {"backend:", false, "backend:"},
      {":80", false, ":80"},
      {"backend", true, "backend"},
      {"backend:81", true, "backend"},
      {"[backend]:81", true, "backend"},
      {"[]", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    TableLookup lookup;
    auto got = resolve_endpoint(c.endpoint, 80, lookup);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().endpoint, c.endpoint);
    EXPECT_EQ(got.error().host, c.host);
    EXPECT_EQ(got.error().message(), fmt::format("host not found in upstream \"{}\"", c.endpoint));
    // An empty host is refused before it reaches the C library.
    const bool asked = !lookup.asked().empty();
    // "[]" is the row that needs the second condition: it splits well, but into an empty host, so
    // nothing is asked.
    EXPECT_EQ(asked, c.looked_up && *c.host != '\0');
  }
}

TEST(ResolveHost, KeepsResolverOrderAndDropsLaterDuplicates) {
  TableLookup lookup({{"backend",
                       {addr("10.0.0.2", 0), addr("::1", 0), addr("10.0.0.1", 7),
                        addr("10.0.0.2", 0), addr("::1", 0, 2), addr("::1", 0)}}});
  auto got = resolve_host("backend", 8080, lookup);
  ASSERT_TRUE(got.has_value());
  // Every address takes the requested port; an IPv6 address with another scope is distinct.
  EXPECT_EQ(*got, (Addrs{addr("10.0.0.2", 8080), addr("::1", 8080), addr("10.0.0.1", 8080),
                         addr("::1", 8080, 2)}));
  EXPECT_EQ(lookup.asked(), std::vector<std::string>{"backend"});
}

TEST(ResolveHost, BracketsAndLiterals) {
  // The key keeps its brackets because resolve_host strips them only around a literal address; for
  // names, resolve_endpoint takes them off when it splits.
  TableLookup lookup(
      {{"[backend]", {addr("10.0.0.9", 0)}}, {"fe80::1%lo", {addr("fe80::1", 0, 1)}}});
  struct Case {
    const char* host;
    Addrs expected;
    bool looked_up;
  };
  const Case cases[] = {
      {"[::1]", {addr("::1", 53)}, false},
      {"[127.0.0.1]", {addr("127.0.0.1", 53)}, false},
      {"::1", {addr("::1", 53)}, false},
      // Not a literal: handed to the system resolver exactly as written.
      {"[backend]", {addr("10.0.0.9", 53)}, true},
      {"fe80::1%lo", {addr("fe80::1", 53, 1)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // The rows share one lookup whose record keeps growing, so each row is judged by the
    // difference.
    const auto before = lookup.asked().size();
    auto got = resolve_host(c.host, 53, lookup);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(lookup.asked().size() - before, c.looked_up ? 1u : 0u);
    if (c.looked_up) {
      EXPECT_EQ(lookup.asked().back(), c.host);
    }
  }
}

TEST(ResolveHost, FailuresNameTheHost) {
  // A name that is known but has no addresses must fail just as an unknown one does.
  TableLookup lookup({{"empty", Addrs{}}});
  // The explicit length of 8 (4 + 1 + 3) keeps the NUL and what follows; built from the literal
  // alone, the string would end at "back".
  const std::string with_nul("back\0end", 8);
  for (const std::string& host :
       {std::string("empty"), std::string("unknown"), with_nul, std::string()}) {
    SCOPED_TRACE(host);
    auto got = resolve_host(host, 80, lookup);
    ASSERT_FALSE(got.has_value());
    // No endpoint is given at this level, so the host stands in both fields.
    EXPECT_EQ(got.error(), (ConfigResolveError{host, host}));
  }
  // A NUL would cut the name short at the C boundary, and an empty name is never a host.
  EXPECT_EQ(lookup.asked(), (std::vector<std::string>{"empty", "unknown"}));
}

// The real system resolver, with a name that the hosts file answers. (An unknown name would
// reach the network, so the failure path is shown with the table above.)
TEST(ResolveHostSystem, LocalhostFromTheHostsFile) {
  SystemLookup lookup;
  auto got = resolve_endpoint("localhost:8080", 80, lookup);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Searches instead of comparing the whole list, since localhost may also resolve to ::1.
  EXPECT_NE(std::find(got->begin(), got->end(), addr("127.0.0.1", 8080)), got->end());
  for (std::size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ((*got)[i].port(), 8080);
    EXPECT_EQ(std::count(got->begin(), got->end(), (*got)[i]), 1);
  }
}

}  // namespace
}  // namespace kiv::resolver
