/*
 * These tests pin down how upstream configuration text becomes load-balancing groups, from single
 * time values up to whole blocks. Text is parsed into directives and handed to the lowering
 * functions, and the result is compared with an expected model or with an exact error message and
 * source span. Names are answered from a fixed table that also records what it was asked, so a
 * test can check how often a lookup happened. The later tests work through a walk, which collects
 * groups, their names, variables and errors. A group's id is its position in that walk, so the
 * order of calls decides the expected numbers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/facade_conf/lower/upstream.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/resolver/system.hpp"
#include "parse_text.hpp"

namespace kiv::facade_conf::lower::upstream {
namespace {

using common::SocketAddr;
using testing::one_directive;
using testing::parse_text;
using tree::Walk;
namespace lb = ir::lb_policy;

// The parse result is dereferenced without a check, so `ip` must be a valid address literal,
// written without brackets even for IPv6.
SocketAddr addr(const char* ip, std::uint16_t port) {
  return SocketAddr(*common::IpAddr::parse(ip), port);
}

// The names these tests use, answered without the system resolver; every other name is unknown.
resolver::TableLookup table() {
  return resolver::TableLookup(
      {{"localhost", {addr("127.0.0.1", 0), addr("::1", 0)}}, {"app.test", {addr("10.0.0.7", 0)}}});
}

// Gives the endpoints as text with their ports, IPv6 in brackets, so that one comparison checks
// count, order, address and port together. Weights and flags are not part of it and need their own
// checks.
std::vector<std::string> addrs(const std::vector<ir::Endpoint>& endpoints) {
  std::vector<std::string> out;
  for (const ir::Endpoint& e : endpoints) out.push_back(e.addr.to_string());
  return out;
}

// The result is in whole seconds: a count with an optional leading plus, then nothing, `s` or `m`.
// Units such as `ms` and `h` are refused here although the general duration parser accepts them.
// The two long minute rows sit on either side of the limit: 307445734561825860 * 60 =
// 18446744073709551600 still fits in 64 bits, and one minute more does not.
TEST(ParseFailTimeout, Table) {
  struct Case {
    std::string text;
    // An empty optional means that the text must be refused, which keeps a refusal distinct from a
    // valid 0.
    std::optional<std::uint64_t> secs;
  };
  const Case cases[] = {
      {"30", 30},
      {"30s", 30},
      {"+30s", 30},
      {"0", 0},
      {"2m", 120},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551615s", UINT64_MAX},
      // 60 times this is just above 64 bits: refused, not wrapped.
      {"307445734561825861m", std::nullopt},
      {"307445734561825860m", 307445734561825860ull * 60},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"m", std::nullopt},
      {"+", std::nullopt},
      {"+s", std::nullopt},
      {"500ms", std::nullopt},
      {"-1", std::nullopt},
      {"1h", std::nullopt},
      {"1.5", std::nullopt},
      {"1 s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_fail_timeout(c.text), c.secs);
  }
}

// The result is in milliseconds and a bare number counts as seconds, so `5` gives 5000. One unit
// is allowed, in lower case, which is why `1h30m` and `5M` are refused. For days the limit lies
// between the two long rows: 213503982334 * 86400000 = 18446744073657600000 fits, and the
// remaining room of 51951615 ms is less than another day.
TEST(ParseDurationMs, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
  };
  const Case cases[] = {
      {"250ms", 250},
      {"5", 5000},
      {"5s", 5000},
      {"+5", 5000},
      {"2m", 120000},
      {"1h", 3600000},
      {"1d", 86400000},
      {"0", 0},
      {"0ms", 0},
      {"18446744073709551615ms", UINT64_MAX},
      // A bare number is seconds, so the largest 64-bit count overflows once scaled.
      {"18446744073709551615", std::nullopt},
      {"213503982334d", 213503982334ull * 86400000},
      {"213503982335d", std::nullopt},
      {"", std::nullopt},
      {"ms", std::nullopt},
      {"d", std::nullopt},
      {"s", std::nullopt},
      {"+", std::nullopt},
      {"+ms", std::nullopt},
      {"1.5s", std::nullopt},
      {"1h30m", std::nullopt},
      {"-1s", std::nullopt},
      {"5M", std::nullopt},
      {"5us", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_duration_ms(c.text), c.ms);
  }
}

// A missing port becomes 80, and an unbracketed `::1` is read as a whole IPv6 address, not as a
// host followed by port 1. Numeric options accept a leading plus, and weight may be 0 or go up to
// the 32-bit maximum.
TEST(LowerServer, AcceptedForms) {
  struct Case {
    std::string text;
    std::string addr;
    // These initializers are the values expected when an option is absent. Rows fill the fields by
    // position, so a row that sets only `down` must also spell out 1, 1, 10 and false before it.
    std::uint32_t weight = 1;
    std::uint32_t max_fails = 1;
    std::uint64_t fail_timeout_secs = 10;
    bool backup = false;
    bool down = false;
  };
  const Case cases[] = {
      {"server 10.0.0.1;", "10.0.0.1:80"},
      {"server 10.0.0.1:8080 weight=3 max_fails=0 fail_timeout=2m backup;", "10.0.0.1:8080", 3, 0,
       120, true},
      {"server [::1]:8443 down;", "[::1]:8443", 1, 1, 10, false, true},
      {"server ::1;", "[::1]:80"},
      {"server [::1];", "[::1]:80"},
      {"server 10.0.0.1 weight=0;", "10.0.0.1:80", 0},
      {"server 10.0.0.1 weight=+7 max_fails=+2;", "10.0.0.1:80", 7, 2},
      {"server 10.0.0.1 weight=4294967295;", "10.0.0.1:80", 4294967295u},
      {"server 10.0.0.1 fail_timeout=30;", "10.0.0.1:80", 1, 1, 30},
      {"server 10.0.0.1 fail_timeout=30s;", "10.0.0.1:80", 1, 1, 30},
      {"server 10.0.0.1 fail_timeout=0;", "10.0.0.1:80", 1, 1, 0},
      // A repeated option keeps its last value.
      {"server 10.0.0.1 weight=2 weight=5 fail_timeout=1m fail_timeout=3;", "10.0.0.1:80", 5, 1, 3},
      {"server 10.0.0.1 backup down backup;", "10.0.0.1:80", 1, 1, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh table for each row keeps the record of asked names limited to that row.
    auto lookup = table();
    const auto endpoints = lower_server(one_directive(c.text), lookup);
    // The assertion leaves the test before the result is dereferenced, and prints the refusal.
    // Rows after a failing one are then not run.
    ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message();
    ASSERT_EQ(endpoints->size(), 1u);
    EXPECT_TRUE(lookup.asked().empty());  // literals are never looked up
    const ir::Endpoint& e = endpoints->front();
    EXPECT_EQ(e.addr.to_string(), c.addr);
    EXPECT_EQ(e.weight, c.weight);
    EXPECT_EQ(e.max_fails, c.max_fails);
    EXPECT_EQ(e.fail_timeout_secs, c.fail_timeout_secs);
    EXPECT_EQ(e.backup, c.backup);
    EXPECT_EQ(e.down, c.down);
  }
}

// A name that resolves to two addresses gives two endpoints, each with its own copy of the options
// on the line, so weight=2 applies to both and is not split between them.
TEST(LowerServer, NameGivesOneEndpointPerAddressWithTheLineOptions) {
  auto lookup = table();
  const auto endpoints =
      lower_server(one_directive("server localhost:8080 weight=2 max_fails=3 down;"), lookup);
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().message();
  // The name is asked for once, without its port, although two endpoints come out of it.
  EXPECT_EQ(lookup.asked(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(addrs(*endpoints), (std::vector<std::string>{"127.0.0.1:8080", "[::1]:8080"}));
  for (std::size_t i = 0; i < endpoints->size(); ++i) {
    SCOPED_TRACE(i);
    const ir::Endpoint& e = (*endpoints)[i];
    EXPECT_EQ(e.weight, 2u);
    EXPECT_EQ(e.max_fails, 3u);
    EXPECT_EQ(e.fail_timeout_secs, 10u);
    EXPECT_TRUE(e.down);
    EXPECT_FALSE(e.backup);
  }
}

// Bad ports and empty hosts share the message for an unknown host, which quotes the whole address
// argument as written. A plus sign is refused in a port although numeric options accept it. Option
// names are case sensitive, and an option without its `=` is reported as an unknown flag, not as
// an invalid value.
TEST(LowerServer, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"server;", "server: expected at least 1 arguments, got 0"},
      {"server backend.invalid;", "server: host not found in upstream \"backend.invalid\""},
      {"server 10.0.0.1:0;", "server: host not found in upstream \"10.0.0.1:0\""},
      {"server 10.0.0.1:65536;", "server: host not found in upstream \"10.0.0.1:65536\""},
      {"server 10.0.0.1:+80;", "server: host not found in upstream \"10.0.0.1:+80\""},
      {"server [::1]:;", "server: host not found in upstream \"[::1]:\""},
      {"server :80;", "server: host not found in upstream \":80\""},
      {"server \"\";", "server: host not found in upstream \"\""},
      {"server 10.0.0.1 weight=;", "server: invalid value `weight=` for weight"},
      {"server 10.0.0.1 weight=+;", "server: invalid value `weight=+` for weight"},
      {"server 10.0.0.1 weight=-1;", "server: invalid value `weight=-1` for weight"},
      {"server 10.0.0.1 weight=x;", "server: invalid value `weight=x` for weight"},
      {"server 10.0.0.1 weight=4294967296;",
       "server: invalid value `weight=4294967296` for weight"},
      {"server 10.0.0.1 max_fails=1.5;", "server: invalid value `max_fails=1.5` for max_fails"},
      {"server 10.0.0.1 max_fails=4294967296;",
       "server: invalid value `max_fails=4294967296` for max_fails"},
      {"server 10.0.0.1 fail_timeout=;", "server: invalid value `fail_timeout=` for fail_timeout"},
      {"server 10.0.0.1 fail_timeout=s;",
       "server: invalid value `fail_timeout=s` for fail_timeout"},
      {"server 10.0.0.1 fail_timeout=500ms;",
       "server: invalid value `fail_timeout=500ms` for fail_timeout"},
      {"server 10.0.0.1 fail_timeout=-1;",
       "server: invalid value `fail_timeout=-1` for fail_timeout"},
      {"server 10.0.0.1 fail_timeout=307445734561825861m;",
       "server: invalid value `fail_timeout=307445734561825861m` for fail_timeout"},
      {"server 10.0.0.1 slow_start=10s;", "server: unknown flag `slow_start=10s`"},
      {"server 10.0.0.1 Backup;", "server: unknown flag `Backup`"},
      {"server 10.0.0.1 weight;", "server: unknown flag `weight`"},
      // Options are read in order; the first bad one is the error.
      {"server 10.0.0.1 weight=x max_fails=y;", "server: invalid value `weight=x` for weight"},
      // The host is looked up before the options are read.
      {"server backend.invalid weight=x;",
       "server: host not found in upstream \"backend.invalid\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The directive is kept in a variable because its span is compared with the span of the error
    // below.
    const Directive d = one_directive(c.text);
    auto lookup = table();
    const auto endpoints = lower_server(d, lookup);
    ASSERT_FALSE(endpoints.has_value());
    EXPECT_EQ(endpoints.error().message(), c.message);
    EXPECT_EQ(endpoints.error().span, d.span);
  }
}

// Lowers the one `upstream` block of `text` on a fresh walk.
Expected<ir::Upstream, LowerError> lower_text(const std::string& text, Walk& walk) {
  // The parsed directive is a temporary that ends with this statement. Tests that compare error
  // spans therefore parse the directive themselves and call `lower` directly.
  return lower(one_directive(text), walk);
}

TEST(LowerUpstream, GroupFromServersInOrder) {
  auto lookup = table();
  // The walk asks this very table, as the check on its asked names below shows, so the table is
  // declared first and outlives the walk.
  Walk walk(lookup);

  const auto group = lower_text(
      "upstream backend {\n"
      "  server localhost max_fails=2;\n"
      "  server 10.0.0.1:8080 backup;\n"
      "  server [::1]:81;\n"
      "}",
      walk);
  ASSERT_TRUE(group.has_value()) << group.error().message();
  EXPECT_EQ(group->name, "backend");
  // The id is the position the group would take in the walk, and this walk holds no groups yet.
  EXPECT_EQ(group->id, 0u);
  EXPECT_EQ(group->policy, ir::LbPolicy(lb::RoundRobin{}));
  EXPECT_EQ(group->keepalive, 0u);

  // The resolved addresses of the name come first, in resolver order, then the literals.
  EXPECT_EQ(addrs(group->endpoints),
            (std::vector<std::string>{"127.0.0.1:80", "[::1]:80", "10.0.0.1:8080", "[::1]:81"}));
  // The first two endpoints both come from the localhost line and share its max_fails=2. The
  // checks on the third endpoint show that options do not carry over to the next server line,
  // where max_fails is back at 1.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(group->endpoints[i].max_fails, 2u);
    EXPECT_FALSE(group->endpoints[i].backup);
  }
  EXPECT_TRUE(group->endpoints[2].backup);
  EXPECT_EQ(group->endpoints[2].max_fails, 1u);
  EXPECT_EQ(lookup.asked(), std::vector<std::string>{"localhost"});
  // Lowering alone leaves the walk's lists to the caller.
  EXPECT_TRUE(walk.upstreams.empty());
  EXPECT_TRUE(walk.errors.empty());
}

// The last balancing directive in a block decides the policy, and the last keepalive its count.
// Nothing of an earlier policy is merged in: after `random two; least_conn; ip_hash; random;` the
// result is random with `two` false. The word `two` counts at either position among the arguments
// but must be in lower case. Without a balancing directive the policy is round robin.
TEST(LowerUpstream, PolicyAndKeepalive) {
  struct Case {
    std::string body;
    ir::LbPolicy policy;
    std::uint64_t keepalive = 0;
  };
  const Case cases[] = {
      {"least_conn;", lb::LeastConn{}},
      {"least_conn; ip_hash;", lb::IpHash{}},
      {"ip_hash; least_conn;", lb::LeastConn{}},
      {"least_conn ignored words;", lb::LeastConn{}},
      {"random;", lb::Random{.two = false}},
      {"random two least_time=header;", lb::Random{.two = true}},
      {"random least_time=header two;", lb::Random{.two = true}},
      {"random Two;", lb::Random{.two = false}},
      {"hash remote;", lb::Hash{.key = ir::Template::literal("remote")}},
      {"random two; least_conn; ip_hash; random;", lb::Random{.two = false}},
      {"keepalive 32;", lb::RoundRobin{}, 32},
      {"keepalive +0;", lb::RoundRobin{}, 0},
      {"keepalive 8; keepalive 16;", lb::RoundRobin{}, 16},
      {"keepalive 18446744073709551615;", lb::RoundRobin{}, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each row gets its own walk, so variables or groups from one body cannot affect the next. The
    // server is an address literal, so no table of names is needed.
    Walk walk;
    const auto group = lower_text("upstream u { server 10.0.0.1; " + c.body + " }", walk);
    ASSERT_TRUE(group.has_value()) << group.error().message();
    EXPECT_EQ(group->policy, c.policy);
    EXPECT_EQ(group->keepalive, c.keepalive);
  }
}

// The key must be parsed against the variable table of the walk itself, so that its variables are
// known to the rest of the configuration.
TEST(LowerUpstream, HashKeyIsATemplateOverTheWalksVariables) {
  Walk walk;
  const auto group = lower_text("upstream u { server 10.0.0.1; hash $remote_addr; }", walk);
  ASSERT_TRUE(group.has_value()) << group.error().message();
  const auto* hash = std::get_if<lb::Hash>(&group->policy);
  // `get_if` gives null when the group holds another policy, so this must stop the test before
  // `hash` is used.
  ASSERT_NE(hash, nullptr);

  // The expected key is built with a separate, empty table. Both tables see just this one
  // variable, so the two templates can be compared directly.
  ir::VarTable vars;
  const auto want = parse_template("$remote_addr", vars);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(hash->key, *want);
  // Shows that lowering entered `$remote_addr` into the walk's table, once.
  EXPECT_EQ(walk.vars.len(), 1u);
}

// An error names the directive at fault, but an unsupported child is reported with the prefix
// `upstream` while its span still points at the child. The message alone therefore does not tell
// where the error is placed, and each row also names the expected directive. A block with only
// policy settings is refused just like an empty one.
TEST(LowerUpstream, Refusals) {
  struct Case {
    std::string text;
    std::string message;
    std::string directive;  // the error is about this directive
  };
  const Case cases[] = {
      {"upstream { server 10.0.0.1; }", "upstream: expected 1 arguments, got 0", "upstream"},
      {"upstream a b { server 10.0.0.1; }", "upstream: expected 1 arguments, got 2", "upstream"},
      {"upstream a;", "upstream: upstream requires a block", "upstream"},
      {"upstream a { }", "upstream: upstream requires at least one server", "upstream"},
      {"upstream a { least_conn; keepalive 4; }", "upstream: upstream requires at least one server",
       "upstream"},
      {"upstream a { server 10.0.0.1; zone backend 64k; }",
       "upstream: zone is not supported in upstream", "zone"},
      {"upstream a { server 10.0.0.1; Server 10.0.0.2; }",
       "upstream: Server is not supported in upstream", "Server"},
      {"upstream a { server 10.0.0.1; hash; }", "hash: expected at least 1 arguments, got 0",
       "hash"},
      {"upstream a { server 10.0.0.1; hash $remote_addr consistent; }",
       "hash: hash ... consistent (ketama) is not supported", "hash"},
      {"upstream a { server 10.0.0.1; hash \"${remote_addr\"; }",
       "hash: invalid value `${remote_addr` for hash key", "hash"},
      {"upstream a { server 10.0.0.1; hash \"${}\"; }", "hash: invalid value `${}` for hash key",
       "hash"},
      {"upstream a { server 10.0.0.1; keepalive; }", "keepalive: expected 1 arguments, got 0",
       "keepalive"},
      {"upstream a { server 10.0.0.1; keepalive 1 2; }", "keepalive: expected 1 arguments, got 2",
       "keepalive"},
      {"upstream a { server 10.0.0.1; keepalive +; }", "keepalive: invalid value `+` for keepalive",
       "keepalive"},
      {"upstream a { server 10.0.0.1; keepalive -1; }",
       "keepalive: invalid value `-1` for keepalive", "keepalive"},
      {"upstream a { server 10.0.0.1; keepalive 18446744073709551616; }",
       "keepalive: invalid value `18446744073709551616` for keepalive", "keepalive"},
      {"upstream a { server 10.0.0.1; health_check; }",
       "health_check: health_check (active health checking) is not supported; kiv refuses it "
       "rather than accept a config it cannot run",
       "health_check"},
      {"upstream a { server 10.0.0.1; server 10.0.0.2 weight=x; }",
       "server: invalid value `weight=x` for weight", "server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Directive d = one_directive(c.text);
    Walk walk;
    const auto group = lower(d, walk);
    ASSERT_FALSE(group.has_value());
    EXPECT_EQ(group.error().message(), c.message);
    // Placed at the directive the problem is in, also when the error names the block.
    const Directive* at = &d;
    // `upstream a;` has no block, so there are no children to search and the expected place stays
    // the directive itself.
    if (d.block) {
      for (const Directive& child : *d.block) {
        // The search does not stop at the first match, so the last child of that name is taken. In
        // the row with two servers this selects the second one, which has the bad weight. Where
        // the row names `upstream`, no child matches and the block remains the expected place.
        if (child.name == c.directive) at = &child;
      }
    }
    EXPECT_EQ(group.error().span, at->span);
  }
}

// Three lines of this block are bad: the weight, the zone and the unknown host. Only the first is
// reported, so one block adds at most one error however much is wrong after it.
TEST(LowerUpstream, FirstProblemEndsTheBlock) {
  Walk walk;
  const Directive d = one_directive(
      "upstream a {\n"
      "  server 10.0.0.1;\n"
      "  server 10.0.0.2 weight=x;\n"
      "  zone z 64k;\n"
      "  server backend.invalid;\n"
      "}");
  const auto group = lower(d, walk);
  ASSERT_FALSE(group.has_value());
  EXPECT_EQ(group.error().message(), "server: invalid value `weight=x` for weight");
  // Children are counted from 0, so index 1 is the second server line.
  EXPECT_EQ(group.error().span, (*d.block)[1].span);
}

// Declaring a group must take effect as a whole or not at all. The hash key comes before the bad
// server on purpose, so that a variable has already been read when the block fails.
TEST(DeclareUpstream, FailedBlockLeavesNothingBehind) {
  Walk walk;
  // The first block lowers; the second names variables in its key before its bad line; the
  // third lowers and takes the next position.
  const auto list = parse_text(
      "upstream good { server 10.0.0.1; }\n"
      "upstream bad { hash $undeclared_key; server 10.0.0.2; server 10.0.0.3 max_fails=y; }\n"
      "upstream later { server 10.0.0.4; }\n");
  ASSERT_EQ(list.size(), 3u);
  // `declare` returns nothing to check here; successes and failures are both read from the walk
  // afterwards.
  for (const Directive& d : list) declare(d, walk);

  ASSERT_EQ(walk.errors.size(), 1u);
  EXPECT_EQ(walk.errors[0].message(), "server: invalid value `max_fails=y` for max_fails");
  ASSERT_EQ(walk.upstreams.size(), 2u);
  EXPECT_EQ(walk.upstreams[0].name, "good");
  EXPECT_EQ(walk.upstreams[1].name, "later");
  // `later` is the third block in the text but the second group kept, so its id is 1 and not 2.
  // Ids have to match positions in the list, and a failed block must not use one up.
  EXPECT_EQ(walk.upstreams[1].id, 1u);
  EXPECT_EQ(walk.upstream_names.count("bad"), 0u);
  EXPECT_EQ(walk.upstream_names.at("later"), 1u);
  // The dropped key left no variable behind, so no unknown-variable error follows it.
  EXPECT_EQ(walk.vars.len(), 0u);
  // Finishing consumes the walk, so the checks on its lists and variables have to come before this
  // line.
  const auto finished = std::move(walk).finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().size(), 1u);
}

// A repeated name is not an error. Both groups stay in the list, which keeps the ids of the others
// valid, and only the name entry moves from position 0 to position 2.
TEST(DeclareUpstream, LaterGroupOfTheSameNameTakesTheName) {
  Walk walk;
  for (const Directive& d : parse_text("upstream b { server 10.0.0.1; }\n"
                                       "upstream c { server 10.0.0.2; }\n"
                                       "upstream b { server 10.0.0.3; }\n"
                                       "upstream B { server 10.0.0.4; }\n")) {
    declare(d, walk);
  }
  EXPECT_TRUE(walk.errors.empty());
  ASSERT_EQ(walk.upstreams.size(), 4u);
  for (std::size_t i = 0; i < walk.upstreams.size(); ++i) EXPECT_EQ(walk.upstreams[i].id, i);
  EXPECT_EQ(walk.upstream_names.at("b"), 2u);
  EXPECT_EQ(walk.upstream_names.at("c"), 1u);
  EXPECT_EQ(walk.upstream_names.at("B"), 3u);  // names are compared exactly
  // Follows the name to its group as a user of the map would, and must arrive at the address of
  // the third block, not the first.
  EXPECT_EQ(addrs(walk.upstreams[walk.upstream_names.at("b")].endpoints),
            std::vector<std::string>{"10.0.0.3:80"});
}

// An implicit group is made for a host and port that no upstream block declares. Asking again for
// the same pair returns the existing position instead of adding a group.
TEST(ImplicitUpstream, SameTargetSharesOneGroup) {
  Walk walk;
  // The named group takes position 0, so the implicit ones start at 1 and a wrong result of 0
  // would show up.
  declare(one_directive("upstream named { server 10.0.0.9; }"), walk);
  ASSERT_EQ(walk.upstreams.size(), 1u);

  const auto first = walk.implicit_upstream("127.0.0.1", 8080);
  const auto again = walk.implicit_upstream("127.0.0.1", 8080);
  const auto other_port = walk.implicit_upstream("127.0.0.1", 8081);
  const auto v6 = walk.implicit_upstream("[::1]", 8080);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(other_port.has_value());
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(*other_port, 2u);
  EXPECT_EQ(*v6, 3u);
  ASSERT_EQ(walk.upstreams.size(), 4u);
  // The key joins the host as written and the port with `|`, so the same host with two ports gives
  // two groups, and IPv6 keeps its brackets. The group's own name, checked below, is the host
  // without the port.
  EXPECT_EQ(walk.upstream_names.at("127.0.0.1|8080"), 1u);
  EXPECT_EQ(walk.upstream_names.at("127.0.0.1|8081"), 2u);
  EXPECT_EQ(walk.upstream_names.at("[::1]|8080"), 3u);

  // The reference is taken after the last call that can add a group, since a growing list could
  // move its elements.
  const ir::Upstream& group = walk.upstreams[1];
  EXPECT_EQ(group.name, "127.0.0.1");
  EXPECT_EQ(group.id, 1u);
  EXPECT_EQ(group.policy, ir::LbPolicy(lb::RoundRobin{}));
  EXPECT_EQ(group.keepalive, 0u);
  ASSERT_EQ(group.endpoints.size(), 1u);
  // Only the address is set, so the comparison of whole endpoints also checks that weight, failure
  // limits and flags keep their defaults.
  const ir::Endpoint defaults{.addr = SocketAddr(*common::IpAddr::parse("127.0.0.1"), 8080)};
  EXPECT_EQ(group.endpoints[0], defaults);
  EXPECT_EQ(walk.upstreams[3].name, "[::1]");
  EXPECT_EQ(addrs(walk.upstreams[3].endpoints), std::vector<std::string>{"[::1]:8080"});
}

// A host name gives one group with an endpoint for each of its addresses, all on the port passed
// by the caller.
TEST(ImplicitUpstream, NameResolvesOnceToEveryAddress) {
  auto lookup = table();
  Walk walk(lookup);
  const auto ref = walk.implicit_upstream("localhost", 9000);
  ASSERT_TRUE(ref.has_value());
  // The second call must be answered from the walk's names: it returns the same position, and the
  // record of asked names below still holds a single entry.
  EXPECT_EQ(walk.implicit_upstream("localhost", 9000), ref);
  ASSERT_EQ(walk.upstreams.size(), 1u);
  EXPECT_EQ(walk.upstreams[0].name, "localhost");
  EXPECT_EQ(addrs(walk.upstreams[0].endpoints),
            (std::vector<std::string>{"127.0.0.1:9000", "[::1]:9000"}));
  EXPECT_EQ(lookup.asked(), std::vector<std::string>{"localhost"});
}

// The error text has no directive prefix, unlike the `server: ...` form of the same message,
// because the walk does not know which directive needed the group.
TEST(ImplicitUpstream, FailureIsReturnedAndLeavesNoGroup) {
  auto lookup = table();
  Walk walk(lookup);
  const auto ref = walk.implicit_upstream("backend.invalid", 80);
  ASSERT_FALSE(ref.has_value());
  EXPECT_EQ(ref.error().message(), "host not found in upstream \"backend.invalid\"");
  EXPECT_TRUE(walk.upstreams.empty());
  // The name must not stay behind either, as an entry without a group would give a later call for
  // the same target a position that does not exist.
  EXPECT_TRUE(walk.upstream_names.empty());
  EXPECT_TRUE(walk.errors.empty());  // the caller reports it on its own directive
}

}  // namespace
}  // namespace kiv::facade_conf::lower::upstream
