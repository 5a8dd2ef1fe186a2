#include "kiv/engine/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"

namespace kiv::engine::router {
namespace {

using testing::load;

TEST(ValidateHost, NormalizesOrRefuses) {
  struct Case {
    std::string host;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Example.COM:8080", "example.com"},
      {"example.com.", "example.com"},
      {"example.com.:80", "example.com"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"[::1", "[::1"},  // never closed: the whole text is the host
      {"[::1]:8080:9", "[::1]"},
      {".example.com", ".example.com"},
      {"a:b:c", "a"},
      // Only ASCII letters are lowered.
      {"\xC3\x84X.test", "\xC3\x84x.test"},
      {"", std::nullopt},
      {":80", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a..b", std::nullopt},
      {"a:1..2", std::nullopt},  // the empty-label rule holds in the port part too
      // A dot in the port part does not keep the host's trailing dot.
      {"a.:1.2", "a"},
      {".:0.", std::nullopt},
      {"a b", std::nullopt},
      {"a/b", std::nullopt},
      {"a\tb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\r\nb", std::nullopt},
      {"a\x7f", std::nullopt},
      // Lowering is skipped when the host part has no capital, wherever else one stands.
      {"example.com:8080", "example.com"},
      {"a:B", "a"},
      {"[::1]X", "[::1]"},
      {"[::FFFF:1]:80", "[::ffff:1]"},
      {"Z.:80", "z"},
      {"a-very-long-host-name.example.com", "a-very-long-host-name.example.com"},
      {"a-very-long-host-name.example.COM", "a-very-long-host-name.example.com"},
      {"@[]^_`{|}~", "@[]^_`{|}~"},  // the bytes beside the capitals in ASCII stay as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(validate_host(c.host), c.want);
  }
}

TEST(NameRank, OrdersClassesThenTheirValues) {
  using K = NameRank::Kind;
  EXPECT_GT((NameRank{K::Exact, 0}), (NameRank{K::LeadingWildcard, 100}));
  EXPECT_GT((NameRank{K::LeadingWildcard, 1}), (NameRank{K::TrailingWildcard, 100}));
  EXPECT_GT((NameRank{K::TrailingWildcard, 1}), (NameRank{K::Regex, 0}));
  EXPECT_GT((NameRank{K::LeadingWildcard, 9}), (NameRank{K::LeadingWildcard, 5}));
  EXPECT_GT((NameRank{K::TrailingWildcard, 9}), (NameRank{K::TrailingWildcard, 5}));
  EXPECT_GT((NameRank{K::Regex, 0}), (NameRank{K::Regex, 1}));  // met earlier
  EXPECT_EQ((NameRank{K::Exact, 0}), (NameRank{K::Exact, 0}));
}

// Servers 0 to 7 on 8080, server 8 alone on 9090.
constexpr std::string_view NAMES = R"(
http {
  server { listen 8080; server_name *.example.com; }
  server { listen 8080; server_name *.api.example.com; }
  server { listen 8080; server_name api.*; }
  server { listen 8080; server_name api.example.com; }
  server { listen 8080; server_name ~^re[0-9]\. ~^(re)[0-9]\.b; }
  server { listen 8080; server_name ~\.b$ www.*; }
  server { listen 8080; server_name .dot.test Ä.test; }
  server { listen 8080 default_server; server_name _; }
  server { listen 9090; server_name only.test; }
}
)";

TEST(SelectServer, RanksEveryNameForm) {
  const auto config = load(NAMES);
  struct Case {
    std::string host;
    std::size_t listener;
    std::optional<ir::ServerRef> want;
  };
  const Case cases[] = {
      {"a.example.com", 0, 0},
      {"x.api.example.com", 0, 1},  // the longer suffix, whatever the order
      {"api.example.com", 0, 3},    // exact beats the trailing wildcard of an earlier server
      {"api.other", 0, 2},
      {"API.Example.COM:8080", 0, 3},
      {"api.example.com:8080", 0, 3},
      {"api.example.com.", 0, 3},
      {"A.EXAMPLE.COM", 0, 0},
      {"re1.a", 0, 4},
      {"re1.b", 0, 4},    // two expressions match: the one met first
      {"www.x.b", 0, 5},  // a trailing wildcard beats any expression
      {"x.b", 0, 5},
      {"dot.test", 0, 6},  // ".dot.test" is also the exact name
      {"a.b.dot.test", 0, 6},
      {"dot.test.", 0, 6},
      {"\xC3\xA4.test", 0, 6},
      // The name was lower-cased whole; the host keeps its non-ASCII capital and matches no
      // name.
      {"\xC3\x84.test", 0, 7},
      {"nobody.test", 0, 7},
      {"", 0, 7},
      {"a..b", 0, 7},
      {"only.test", 0, 7},  // a name of another listener's server
      {"only.test", 1, 8},
      {"a.example.com", 1, 8},        // the only server of the listener serves every host
      {"anything", 5, std::nullopt},  // no server is bound to that listener
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " on listener " + std::to_string(c.listener));
    EXPECT_EQ(select_server(*config, c.listener, c.host), c.want);
  }
}

// Choosing by the validated host must give what choosing by the client's own text gives, for
// every shape of host the validation passes or refuses.
TEST(SelectServer, ByTheValidatedHostAgreesWithTheRawHost) {
  const auto config = load(NAMES);
  const std::string hosts[] = {
      "a.example.com",
      "x.api.example.com",
      "API.Example.COM:8080",
      "api.example.com.",
      "api.example.com.:80",
      "A.EXAMPLE.COM",
      "re1.b",
      "RE1.B",
      "www.x.b",
      "dot.test.",
      "\xC3\xA4.test",
      "\xC3\x84.test",
      "\xC3\x84X.test",
      "[::1]:8080",
      "[::1",
      "[::1]X",
      "[::FFFF:1]:80",
      "a:b:c",
      "a.:1.2",
      "Z.:80",
      "only.test",
      "nobody.test",
      "",
      ":80",
      ".",
      "a..b",
      "a:1..2",
      ".:0.",
      "a b",
      "a/b",
      "a\x7f",
      ".dot.test",
      "@[]^_`{|}~",
  };
  for (const std::string& host : hosts) {
    for (const std::size_t listener : {0u, 1u, 5u}) {
      SCOPED_TRACE(host + " on listener " + std::to_string(listener));
      const auto validated = validate_host(host);
      // What the serving core does with a refused host: it answers 400 and logs the server
      // of an empty host.
      const std::string_view chosen_by = validated ? std::string_view(*validated) : "";
      if (validated) {
        EXPECT_EQ(select_server_validated(*config, listener, chosen_by),
                  select_server(*config, listener, host));
      }
      EXPECT_EQ(select_server_validated(*config, listener, chosen_by),
                select_server(*config, listener, chosen_by));
    }
  }
}

TEST(SelectServer, TiesGoToTheFirstAndTheDefaultIsTheFirstBoundServer) {
  const auto config = load(R"(
http {
  server { listen 8080; server_name other.test; }
  server { listen 8080; server_name same.test; }
  server { listen 8080; server_name same.test ~same; }
  server { listen 8080; server_name ~^s ~^sa; }
}
)");
  EXPECT_EQ(select_server(*config, 0, "same.test"), 1u);
  EXPECT_EQ(select_server(*config, 0, "samex"), 2u);  // ~same is met before ~^s
  EXPECT_EQ(select_server(*config, 0, "sx"), 3u);
  EXPECT_EQ(select_server(*config, 0, "unknown"), 0u);
  EXPECT_EQ(default_server(*config, 0), 0u);
  EXPECT_EQ(default_server(*config, 9), std::nullopt);
}

TEST(SelectLocation, InternalLocationsOnlyAfterARedirect) {
  const auto config = load(R"(
http {
  server {
    listen 8080;
    location / { }
    location /private/ { internal; }
    location = /exact { internal; }
    location @named { }
  }
}
)");
  const ir::Server& server = config->servers.at(0);
  const HeaderFacts facts("GET", {}, "");
  const auto root = select_location(server, "/x");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(select_location(server, "/private/a"), std::nullopt);
  EXPECT_EQ(select_location_matching(server, "/private/a", false, facts), std::nullopt);
  const auto internal = select_location_matching(server, "/private/a", true, facts);
  ASSERT_TRUE(internal.has_value());
  EXPECT_NE(*internal, *root);
  EXPECT_TRUE(reachable(server, *internal, true));
  EXPECT_FALSE(reachable(server, *internal, false));
  EXPECT_EQ(select_location(server, "/exact"), std::nullopt);

  const auto named = select_named(server.named_locations, "named");
  ASSERT_TRUE(named.has_value());
  EXPECT_NE(find_location(server, *named), nullptr);
  EXPECT_EQ(select_named(server.named_locations, "Named"), std::nullopt);
  EXPECT_EQ(select_named(server.named_locations, "@named"), std::nullopt);
  EXPECT_FALSE(reachable(server, 999999, true));
  EXPECT_EQ(find_location(server, 999999), nullptr);
}

// A location is found at its offset from the first one's number when the numbers run on
// without a gap, and by a search otherwise: either way the one with the number asked for, and
// none for a number the server does not have.
TEST(FindLocation, ByOffsetOrBySearch) {
  struct Case {
    const char* name;
    std::vector<ir::LocationId> ids;
  };
  const Case cases[] = {
      {"consecutive from zero", {0, 1, 2, 3}},
      {"consecutive from later", {7, 8, 9}},
      {"with gaps", {2, 5, 6, 11}},
      {"one", {4}},
      {"out of order", {9, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ir::Server server;
    for (const ir::LocationId id : c.ids) server.locations.emplace_back().id = id;
    for (ir::LocationId id = 0; id < 14; ++id) {
      SCOPED_TRACE(id);
      const ir::Location* found = find_location(server, id);
      if (std::ranges::find(c.ids, id) == c.ids.end()) {
        EXPECT_EQ(found, nullptr);
      } else {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->id, id);
      }
    }
  }
  EXPECT_EQ(find_location(ir::Server{}, 0), nullptr);
}

// Route rules are not made by the front end; a server with hand-made rules shows that guards
// read the request through HeaderFacts.
TEST(SelectLocation, RouteGuardsReadTheRequest) {
  namespace m = ir::matcher;
  ir::Server server;
  server.locations.resize(3);
  for (ir::LocationId id = 0; id < 3; ++id) server.locations[id].id = id;
  m::rules::Routes routes;
  routes.rules.push_back({{m::path_match::Prefix{"/api/"}},
                          {m::Guard{m::guard::Method{{}}}},  // lists no method: never holds
                          0});
  routes.rules.push_back(
      {{m::path_match::Prefix{"/api/"}},
       {m::Guard{m::guard::Header{"x-tag", {m::value_test::Equal{"a,b"}, false, false}}},
        m::Guard{m::guard::Query{"v", {m::value_test::Equal{"2"}, false, false}}}},
       1});
  routes.rules.push_back({{m::path_match::Prefix{"/"}}, {}, 2});
  server.location_set.rules = std::move(routes);

  const std::vector<phases::HeaderField> fields = {
      {"X-Tag", "a"}, {"x-other", "z"}, {"x-tag", "b"}, {"X-TAG", "bad\x01value"}};
  const phases::HeaderMap headers(fields);
  EXPECT_EQ(select_location_matching(server, "/api/x", false, HeaderFacts("GET", headers, "v=2")),
            1u);
  EXPECT_EQ(select_location_matching(server, "/api/x", false, HeaderFacts("GET", headers, "v=1")),
            2u);
  EXPECT_EQ(select_location(server, "/api/x"), 2u);  // guarded rules are skipped
}

TEST(HeaderFacts, JoinsVisibleValuesOfOneName) {
  const std::vector<phases::HeaderField> fields = {
      {"A", "1"}, {"b", "x"}, {"a", "2"}, {"A", "no\nway"}, {"c", "\x80"}};
  const phases::HeaderMap headers(fields);
  const HeaderFacts facts("PUT", headers, "q=1");
  EXPECT_EQ(facts.header("a")->view(), "1,2");
  EXPECT_EQ(facts.header("B")->view(), "x");
  EXPECT_EQ(facts.header("c"), std::nullopt);
  EXPECT_EQ(facts.header("d"), std::nullopt);
  EXPECT_EQ(facts.method(), "PUT");
  EXPECT_EQ(facts.query(), "q=1");
  // One value is borrowed from the request, not copied.
  EXPECT_EQ(facts.header("b")->view().data(), fields[1].value.data());
}

}  // namespace
}  // namespace kiv::engine::router
