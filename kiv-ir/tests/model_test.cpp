/*
 * Pins down what the configuration model holds before anything is set, and what equality and
 * copying mean for its types. The copy tests build regexes through compiled() and compare the
 * addresses that code_of() reads, which tells a second compiled form from a shared one. Regexes
 * must get a compiled form of their own in a copy, while the header tables of locations stay
 * shared. The tests keep no common state, so they can run in any order.
 */
#include "kiv/ir/model.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiv::ir {
namespace {

TEST(Globals, DefaultsOfAConfigurationThatSetsNothing) {
  const Globals g;
  EXPECT_FALSE(g.worker_processes.has_value());
  EXPECT_FALSE(g.run_as.has_value());
  EXPECT_FALSE(g.pid_file.has_value());
  EXPECT_FALSE(g.error_log.has_value());
  EXPECT_FALSE(g.cpu_affinity.has_value());
  EXPECT_EQ(g.worker_connections, 512u);
  EXPECT_EQ(g.keepalive_timeout_secs, 75u);
  EXPECT_EQ(g.keepalive_requests, 1000u);
  // 1048576 is 1024 * 1024.
  EXPECT_EQ(g.client_max_body_size, 1048576u);
  EXPECT_EQ(g.client_header_timeout_secs, 60u);
  EXPECT_EQ(g.client_body_timeout_secs, 60u);
  EXPECT_EQ(g.send_timeout_secs, 60u);
  EXPECT_EQ(g.file_io_timeout_secs, 0u);
  EXPECT_EQ(g.file_io_concurrency, 256u);
  EXPECT_TRUE(g.server_tokens);
  EXPECT_TRUE(g.access_logs.empty());
  EXPECT_FALSE(g.real_ip.has_value());

  const RealIp real_ip;
  EXPECT_TRUE(real_ip.trusted.empty());
  EXPECT_EQ(real_ip.header, "x-real-ip");
  EXPECT_FALSE(real_ip.recursive);

  const Listener l;
  EXPECT_EQ(l.backlog, 511);
  EXPECT_FALSE(l.tls.has_value());
  EXPECT_FALSE(l.default_server.has_value());

  const TlsConfig tls;
  EXPECT_EQ(tls.session_timeout_secs, 300u);
  EXPECT_TRUE(tls.session_tickets);
  EXPECT_FALSE(tls.verify_client);
}

TEST(IrConfig, EmptyModelIsUsableAsItStands) {
  const IrConfig config;
  // Readers size per-request state from the table without checking it for null.
  ASSERT_NE(config.vars, nullptr);
  // ASSERT_NE leaves the test on failure, so the table is dereferenced here only when it exists.
  EXPECT_EQ(config.vars->len(), 0u);
  EXPECT_EQ(config.version, 1u);
  EXPECT_TRUE(config.listeners.empty());
  EXPECT_TRUE(config.warnings.empty());
  EXPECT_TRUE(config.servers.empty());
  EXPECT_TRUE(config.upstreams.empty());
  EXPECT_TRUE(config.maps.empty());
  EXPECT_TRUE(config.limit_req_zones.empty());
  EXPECT_TRUE(config.cache_zones.empty());
}

// Pattern::config compiles in the Pcre dialect, which is what lets code_of() read the result.
// Moving out of the expected matters: a copy would compile the expression again.
pattern::Pattern compiled(std::string_view source, bool caseless = false) {
  auto p = pattern::Pattern::config(source, caseless);
  EXPECT_TRUE(p.has_value()) << source;
  return std::move(*p);
}

// The address serves only as an identity to compare, while the pattern is alive. std::get throws
// if the pattern holds an engine other than PcreEngine.
const void* code_of(const pattern::Pattern& p) {
  return std::get<pattern::PcreEngine>(p.engine()).code.get();
}

TEST(AccessLog, EqualityComparesAllFourFields) {
  const AccessLog base{"/var/log/a.log", Template::literal("$remote_addr"), LogEscape::Default,
                       matcher::Condition{matcher::condition::Var{2}}};
  struct Case {
    const char* change;
    std::function<void(AccessLog&)> apply;
  };
  // Each entry changes one field. The condition needs two: Var{3} against Var{2} catches a
  // comparison that looks only at presence, and reset() catches one that ignores presence.
  const Case cases[] = {
      {"path", [](AccessLog& l) { l.path = "/var/log/b.log"; }},
      {"format", [](AccessLog& l) { l.format = Template::literal("$status"); }},
      {"escape", [](AccessLog& l) { l.escape = LogEscape::Json; }},
      {"condition variable",
       [](AccessLog& l) { l.condition = matcher::Condition{matcher::condition::Var{3}}; }},
      {"condition dropped", [](AccessLog& l) { l.condition.reset(); }},
  };
  // Without this check, an equality that is always false would pass the whole loop below.
  EXPECT_EQ(AccessLog(base), base);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // A fresh copy each time keeps earlier changes from hiding a field that equality leaves out.
    AccessLog changed = base;
    c.apply(changed);
    EXPECT_NE(changed, base);
  }
}

TEST(ServerName, ACopiedRegexCompilesAgainAndMatchesTheSame) {
  const ServerName original = server_name::Regex{compiled(R"(^(www\.)?example\.(com|org)$)")};
  const ServerName copy = original;  // NOLINT: the copy is what is tested
  EXPECT_EQ(copy, original);
  const auto& a = std::get<server_name::Regex>(original).pattern;
  const auto& b = std::get<server_name::Regex>(copy).pattern;
  // Both patterns are alive here, so different addresses mean two separate compiled forms.
  EXPECT_NE(code_of(a), code_of(b));
  // "wwwxexample.com" fails because the escaped dot does not accept "x" and the leading ^ rules
  // out a match starting at "example".
  for (const char* host : {"example.com", "www.example.org", "example.net", "wwwxexample.com"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(b.is_match(host), a.is_match(host));
  }
  // Agreement alone would also hold if both patterns matched nothing, so one match and one refusal
  // are fixed outright.
  EXPECT_TRUE(b.is_match("www.example.org"));
  EXPECT_FALSE(b.is_match("example.net"));
}

TEST(Server, CopiesDeeplyButKeepsLocationTablesShared) {
  const auto hidden = std::make_shared<const HeaderNames>(HeaderNames{"x-accel-redirect"});
  Server server;
  server.names.push_back(server_name::Exact{"example.com"});
  server.names.push_back(server_name::Regex{compiled("^api\\.")});
  // The repeated 0 shows that a copy keeps duplicates and order.
  server.listeners = {0, 0, 1};
  Location prefix;
  prefix.kind = matcher::PathMatch{matcher::path_match::Prefix{"/"}};
  prefix.hidden_headers = hidden;
  prefix.id = 4;
  Location named;
  named.kind = matcher::PathMatch{matcher::path_match::Exact{"@fallback"}};
  named.hidden_headers = hidden;
  named.id = 5;
  server.locations = {prefix, named};
  matcher::LocationSetBuilder builder;
  // Only the prefix location enters the set; the named one is listed in named_locations under its
  // name without the "@".
  builder.push(prefix.kind, prefix.id);
  server.location_set = std::move(builder).build();
  server.named_locations.emplace_back("fallback", 5);
  server.id = 2;

  IrConfig config;
  config.servers.push_back(server);
  const IrConfig copy = config;  // NOLINT: the copy is what is tested
  const Server& s = copy.servers.at(0);
  EXPECT_EQ(s.names, server.names);
  EXPECT_NE(code_of(std::get<server_name::Regex>(s.names[1]).pattern),
            code_of(std::get<server_name::Regex>(server.names[1]).pattern));
  EXPECT_EQ(s.listeners, (std::vector<std::uint32_t>{0, 0, 1}));
  // "/any" falls under the prefix "/", which was pushed with id 4. The ids 4 and 5 differ from the
  // positions 0 and 1 in locations, so mixing up the two would show.
  EXPECT_EQ(s.location_set.select("/any"), std::optional<LocationId>(4));
  EXPECT_EQ(s.named_locations.at(0), (std::pair<std::string, LocationId>{"fallback", 5}));
  ASSERT_EQ(s.locations.size(), 2u);
  // Comparing pointers, not contents, is what proves that the table is shared: a duplicated table
  // would have equal contents.
  EXPECT_EQ(s.locations[0].hidden_headers.get(), hidden.get());
  EXPECT_EQ(s.locations[1].hidden_headers.get(), hidden.get());
  EXPECT_EQ(s.id, 2u);
}

}  // namespace
}  // namespace kiv::ir
