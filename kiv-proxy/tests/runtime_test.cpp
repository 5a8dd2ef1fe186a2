/*
 * Checks what a configuration model turns into when it starts serving: cache limits, rate-limit
 * zones, upstream tables, log scoping, resolvers and one server per listener. Small models are
 * filled in by hand, others are parsed from configuration text. For a server, the model yields a
 * Runtime and a Prepared, and ProxyServer::create joins the two for one listener index. The log
 * subscriber and the signature are global, so the fixtures put them back after each test.
 */
#include "kiv/proxy/server/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/core/log.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/signature.hpp"
#include "model_support.hpp"

namespace kiv::proxy::server {
namespace {

using test_support::load_model;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
constexpr std::uint64_t GIB = 1024 * MIB;

// Keeps log lines in memory. The lock lets a test read while another thread logs, and lines()
// returns a copy so that matchers work on it without holding the lock.
class CapturingWriter final : public core::log::Writer {
 public:
  kiv::Expected<void, core::IoError> write_line(std::string_view line) override {
    const std::lock_guard guard(lock_);
    // Copies the text, since the view need not stay valid after the call.
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> lines() const {
    const std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Events of the test go to a writer it can read.
class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log::Subscriber subscriber;
    // Info lets warnings through too, and those are what the tests look for.
    subscriber.filter = core::log::Filter::at(core::log::Level::Info);
    subscriber.writer = events_;
    core::log::install(std::move(subscriber));
  }
  // A default subscriber takes the place of the capturing one, so later tests do not log into this
  // writer.
  void TearDown() override { core::log::install(core::log::Subscriber{}); }

  std::shared_ptr<CapturingWriter> events_ = std::make_shared<CapturingWriter>();
};

// The inactive time is given in seconds but comes back from cache_limits in milliseconds: the
// default 600 becomes 600000.
ir::CacheZone zone(std::uint64_t keys_bytes, std::optional<std::uint64_t> max_size,
                   std::uint64_t inactive_secs = 600) {
  ir::CacheZone z;
  z.zone_size = keys_bytes;
  z.max_size = max_size;
  z.inactive_secs = inactive_secs;
  return z;
}

TEST(CacheLimitsTest, SizesFollowTheZonesWithinTheirBounds) {
  constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    std::vector<ir::CacheZone> zones;
    engine::cache_store::Limits want;
  };
  // The wanted values start with the total bytes and end with the clamped flag. The second is an
  // eighth of the first but at least 65536: 64 MiB gives 8388608, while 65536 stays 65536. The
  // third is the summed key bytes divided by 128, so 11 MiB gives 90112, and 2175, one byte short
  // of 17 times 128, gives 16. Only lowering to 256 MiB sets the flag; raising to 65536 does not.
  // A sum that wrapped, U64_MAX plus 1, would be 0 and end at the lower bound instead of the
  // upper.
  const Case cases[] = {
      {"no zone", {}, {67108864, 8388608, 81920, 600000, false}},
      {"1 GiB is clamped", {zone(10 * MIB, GIB)}, {268435456, 33554432, 81920, 600000, true}},
      {"10 KiB is raised", {zone(10 * MIB, 10 * KIB)}, {65536, 65536, 81920, 600000, false}},
      {"key zones add up, the shortest inactive wins",
       {zone(MIB, std::nullopt, 600), zone(10 * MIB, std::nullopt, 60)},
       {67108864, 8388608, 90112, 60000, false}},
      {"sizes of the zones that set one add up",
       {zone(MIB, 64 * MIB), zone(MIB, std::nullopt), zone(MIB, 36 * MIB)},
       {100 * MIB, 100 * MIB / 8, 24576, 600000, false}},
      {"tiny key zones keep 16 entries",
       {zone(2175, std::nullopt)},
       {67108864, 8388608, 16, 600000, false}},
      {"sizes saturate",
       {zone(MIB, U64_MAX), zone(MIB, 1)},
       {268435456, 33554432, 16384, 600000, true}},
      {"inactive saturates",
       {zone(MIB, std::nullopt, U64_MAX)},
       {67108864, 8388608, 8192, U64_MAX, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cache_limits(c.zones), c.want);
  }
}

TEST_F(EventsTest, AClampedCacheSizeIsReportedOnce) {
  ir::IrConfig model;
  model.cache_zones = {zone(MIB, 10 * KIB)};
  // 10 KiB is raised to the lower bound, which is not worth a warning, so the log is still empty
  // when the next state is built.
  EXPECT_EQ(RuntimeState(model).cache()->limits().max_bytes, 65536u);
  EXPECT_THAT(events_->lines(), ElementsAre());

  model.cache_zones = {zone(MIB, GIB)};
  const RuntimeState state(model);
  EXPECT_TRUE(state.cache()->limits().clamped);
  // ElementsAre with one matcher demands exactly one line, so a second report would fail, also one
  // made by reading the limits.
  EXPECT_THAT(events_->lines(),
              ElementsAre(AllOf(HasSubstr("WARN"), HasSubstr("kiv_proxy::server"),
                                HasSubstr("proxy_cache_path max_size exceeds what an in-memory "
                                          "cache may hold; clamped"),
                                HasSubstr("granted=268435456"))));
}

TEST(LimitsTest, EveryZoneStartsEmptyWithItsCapacity) {
  const auto declared = [](const char* name, std::uint64_t rate, std::uint64_t size) {
    ir::LimitReqZone z;
    z.name = name;
    z.rate = rate;
    z.size = size;
    return z;
  };
  // The name twice is declared two times with different rates and sizes, to show which declaration
  // wins.
  const std::vector<ir::LimitReqZone> zones = {
      declared("one", 1000, MIB),   declared("small", 1000, 64 * KIB), declared("huge", 1000, GIB),
      declared("twice", 1000, MIB), declared("twice", 500, 10 * MIB),
  };
  const auto limits = build_limits(zones);
  // Five declarations make four zones, because the later one of a name replaces the earlier.
  EXPECT_EQ(limits->table().size(), 4u);
  struct Case {
    const char* name;
    std::uint64_t rate;
    std::uint64_t capacity;
  };
  // Capacity is the size divided by 128, held between 1024 and 1000000. 1 MiB gives 8192; 64 KiB
  // would give 512 and is raised; 1 GiB would give 8388608 and is cut. The zone twice has 81920
  // entries, from the 10 MiB of its second declaration.
  for (const Case& c : {Case{"one", 1000, 8192}, Case{"small", 1000, 1024},
                        Case{"huge", 1000, 1000000}, Case{"twice", 500, 81920}}) {
    SCOPED_TRACE(c.name);
    LimitZone* found = limits->find(c.name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->rate, c.rate);
    EXPECT_EQ(found->zone.max_entries(), c.capacity);
    EXPECT_EQ(found->zone.size(), 0u);
  }
  // Names are matched with their case.
  EXPECT_EQ(limits->find("ONE"), nullptr);
}

TEST(UpstreamTableTest, EveryGroupGetsAFreshStateByIndexAndName) {
  const auto group = [](const char* name, ir::UpstreamRef id, std::uint16_t port) {
    ir::Upstream u;
    u.name = name;
    u.id = id;
    ir::Endpoint e;
    e.addr = common::SocketAddr(*common::IpAddr::parse("127.0.0.1"), port);
    u.endpoints = {e};
    return u;
  };
  auto model = std::make_shared<ir::IrConfig>();
  // Id 2 is left out and the name a is used twice, so lookup by index and lookup by name can give
  // different answers.
  model->upstreams = {group("a", 0, 1), group("b", 1, 2), group("a", 3, 3)};
  const Routing first(model);
  const UpstreamTable& table = first.upstreams();
  // The table runs up to the highest id, 3, so its size counts the gap as well as the three
  // groups. Callers must expect null from by_ref inside the range too.
  EXPECT_EQ(table.size(), 4u);
  ASSERT_NE(table.by_ref(0), nullptr);
  EXPECT_EQ(table.by_ref(0)->name, "a");
  EXPECT_EQ(table.by_ref(1)->name, "b");
  EXPECT_EQ(table.by_ref(2), nullptr);  // a gap stays empty
  EXPECT_EQ(table.by_ref(4), nullptr);
  // The later group of a name is the one found by it.
  EXPECT_EQ(table.by_name("a"), table.by_ref(3));
  EXPECT_EQ(table.by_name("c"), nullptr);
  EXPECT_EQ(table.by_ref(3)->health.endpoints()->members.size(), 1u);

  // Slots never repeat, and a new snapshot shares nothing with the old one.
  const Routing second(model);
  std::vector<std::uint64_t> slots;
  for (const Routing* routing : {&first, &second}) {
    // Id 2 is skipped, since its null entry has no slot to read.
    for (ir::UpstreamRef ref : {0u, 1u, 3u})
      slots.push_back(routing->upstreams().by_ref(ref)->slot);
  }
  std::vector<std::uint64_t> sorted = slots;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, equal slots would be neighbours, so finding none proves that all six, across
  // both snapshots, differ.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Both snapshots come from the same model, so a failure counted in the first and not in the
  // second shows that health belongs to the snapshot and not to the configuration.
  first.upstreams().by_ref(1)->health.endpoints()->record_failure(0, 1000);
  EXPECT_EQ(first.upstreams().by_ref(1)->health.endpoints()->members[0].health->fails(), 1u);
  EXPECT_EQ(second.upstreams().by_ref(1)->health.endpoints()->members[0].health->fails(), 0u);
}

TEST(RoutingTest, ScopedLogsWhenAServerOrLocationLogsElsewhere) {
  struct Case {
    const char* what;
    std::string http;
    bool scoped;
  };
  // Merely having logs is not enough: the flag is false while servers and locations inherit the
  // list of the http block. Turning access_log off in a server counts as a difference, and so does
  // an error_log of its own at either level.
  const Case cases[] = {
      {"no server", "access_log /tmp/a.log;", false},
      {"everything inherits",
       "access_log /tmp/a.log; server { listen 8080; location / { } location /x { } }", false},
      {"a location with a list of its own",
       "access_log /tmp/a.log; server { listen 8080; location / { access_log /tmp/b.log; } }",
       true},
      {"a server without the main list",
       "access_log /tmp/a.log; server { listen 8080; access_log off; }", true},
      {"a server with its own error_log", "server { listen 8080; error_log /tmp/e.log; }", true},
      {"a location with its own error_log",
       "server { listen 8080; location / { error_log /tmp/e.log warn; } }", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::TempDir dir;
    const auto model = load_model(dir, "events {}\nhttp {\n" + c.http + "\n}\n");
    ASSERT_TRUE(model);
    EXPECT_EQ(Routing(model).scoped_logs(), c.scoped);
  }
}

TEST(RuntimeStateTest, OneResolverPerDistinctSettings) {
  const RuntimeState state(ir::IrConfig{});
  ir::phase::ResolverConfig settings;
  settings.addresses = {common::SocketAddr(*common::IpAddr::parse("127.0.0.1"), 53)};
  // Differs from the first settings in the timeout alone, so the lookup has to compare more than
  // the addresses.
  ir::phase::ResolverConfig other = settings;
  other.timeout_ms = 5000;

  EXPECT_EQ(state.resolver_for(std::nullopt), nullptr);
  const auto first = state.resolver_for(settings);
  ASSERT_NE(first, nullptr);
  // Comparing the pointers shows that equal settings reach the very same resolver and not just a
  // similar one.
  EXPECT_EQ(state.resolver_for(settings), first);
  const auto second = state.resolver_for(other);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->timeout().count(), 5000u);
  // A new generation starts without resolvers.
  EXPECT_NE(RuntimeState(ir::IrConfig{}).resolver_for(settings), first);
}

class ProxyServerTest : public ::testing::Test {
 protected:
  // Creating a server changes the global signature, so it goes back to the versioned form here.
  void TearDown() override { set_signature(true); }
  e2e::TempDir dir_;
};

TEST_F(ProxyServerTest, ServersOfAGenerationShareItsStateButCountTheirOwnConnections) {
  const auto model = load_model(dir_,
                                "events {}\nhttp {\n"
                                "  limit_req_zone $binary_remote_addr zone=z:1m rate=1r/s;\n"
                                "  server { listen 8080; }\n"
                                "  server { listen 8081; }\n"
                                "}\n");
  ASSERT_TRUE(model);
  const auto runtime = std::make_shared<const Runtime>(model);
  auto prepared = Prepared::load(*model);
  ASSERT_TRUE(prepared) << prepared.error().message();
  // Takes over the loaded material; after the move, prepared must not be used again. Both servers
  // below share this one object.
  const auto material = std::make_shared<const Prepared>(std::move(*prepared));

  // The last argument picks the listener by its position, here 0 for port 8080 and 1 for port
  // 8081.
  auto first = ProxyServer::create(runtime, material, 0);
  auto second = ProxyServer::create(runtime, material, 1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->listener(), 0u);
  EXPECT_EQ((*second)->listener(), 1u);
  EXPECT_EQ((*first)->routing(), runtime->routing());
  EXPECT_EQ((*first)->state(), runtime->state());
  // The same limits object behind both servers means that a client's requests count together
  // whichever port they arrive on.
  EXPECT_EQ((*first)->limits(), (*second)->limits());
  EXPECT_NE((*first)->limits()->find("z"), nullptr);
  EXPECT_EQ((*first)->password_files(), (*second)->password_files());
  EXPECT_EQ((*first)->access_logs(), material->access_logs);
  EXPECT_EQ((*first)->tls(), nullptr);
  EXPECT_FALSE((*first)->client_trust());

  (*first)->live()->fetch_add(2);
  // The count was raised by hand, without real connections; the other server staying at 0 shows
  // that each has its own counter.
  EXPECT_EQ((*first)->active_connections(), 2u);
  EXPECT_EQ((*second)->active_connections(), 0u);

  // Two listeners leave 1 as the last valid index, so 2 comes back as an error value and no server
  // is made.
  auto beyond = ProxyServer::create(runtime, material, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), core::IoErrorKind::InvalidInput);
  EXPECT_EQ(beyond.error().message(), "no prepared material for this listener");
}

TEST_F(ProxyServerTest, TheLastServerBuiltSetsTheSignature) {
  // Relies on the fixture's reset, as an earlier test may have turned the version off.
  EXPECT_EQ(signature(), "kiv/0.1.0");
  // Going off, on and off again shows that a newer server overrides the setting in both
  // directions.
  for (const auto& [tokens, want] :
       {std::pair{"off", "kiv"}, std::pair{"on", "kiv/0.1.0"}, std::pair{"off", "kiv"}}) {
    SCOPED_TRACE(tokens);
    const auto model = load_model(
        dir_, fmt::format("events {{}}\nhttp {{ server_tokens {}; server {{ listen 8080; }} }}\n",
                          tokens));
    ASSERT_TRUE(model);
    auto prepared = Prepared::load(*model);
    ASSERT_TRUE(prepared);
    // The server is dropped at the end of this statement, yet its signature stays in force until
    // another is created or the switch is set.
    ASSERT_TRUE(ProxyServer::create(std::make_shared<const Runtime>(model),
                                    std::make_shared<const Prepared>(std::move(*prepared)), 0));
    EXPECT_EQ(signature(), want);
  }
}

}  // namespace
}  // namespace kiv::proxy::server
