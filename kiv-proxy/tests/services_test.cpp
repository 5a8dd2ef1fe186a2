#include "kiv/proxy/server/services.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/common/base64.hpp"
#include "kiv/core/log.hpp"
#include "kiv/core/testing/events.hpp"

namespace kiv::proxy::server {
namespace {

using engine::phases::CredentialCheck;
using engine::phases::LimitVerdict;
using ::testing::Eq;
using ::testing::StartsWith;

// Runs one service call to its end.
template <class T>
T run(engine::Task<T> call) {
  asio::io_context context;
  auto done = asio::co_spawn(context, std::move(call), asio::use_future);
  context.run();
  return done.get();
}

class GenerationServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { events_ = core::testing::capture_events(); }
  void TearDown() override { core::log::install(core::log::Subscriber{}); }

  static GenerationServices services() {
    LoadedCredentials::Files files;
    files.emplace("/etc/users",
                  *engine::htpasswd::Htpasswd::parse("alice:$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/\n"
                                                     "bob:plain:text\n"));
    ir::LimitReqZone zone;
    zone.name = "one";
    zone.rate = 1000;  // one request per second
    zone.size = 1 << 20;
    return GenerationServices(std::make_shared<const LoadedCredentials>(std::move(files)),
                              build_limits(std::span(&zone, 1)));
  }

  std::shared_ptr<core::testing::CapturingWriter> events_;
};

std::string basic(std::string_view scheme, std::string_view user_password) {
  return std::string(scheme) + " " + common::base64::encode(user_password);
}

TEST_F(GenerationServicesTest, BasicCredentialsAgainstTheLoadedFile) {
  GenerationServices s = services();
  struct Case {
    std::optional<std::string> authorization;
    CredentialCheck want;
  };
  const Case cases[] = {
      {basic("Basic", "alice:password"), CredentialCheck::Accepted},
      {basic("basic", "alice:password"), CredentialCheck::Accepted},
      // The password keeps the colons after the first.
      {basic("Basic", "bob:plain:text"), CredentialCheck::Accepted},
      {"Basic   " + common::base64::encode("alice:password") + "  ", CredentialCheck::Accepted},
      {basic("BASIC", "alice:password"), CredentialCheck::Rejected},
      {basic("Basic", "alice:wrong"), CredentialCheck::Rejected},
      {basic("Basic", "carol:password"), CredentialCheck::Rejected},
      {basic("Basic", "alicepassword"), CredentialCheck::Rejected},
      {"Basic", CredentialCheck::Rejected},
      {"Basic YWxpY2U6cGFzc3dvcmQ", CredentialCheck::Rejected},  // padding missing
      {std::nullopt, CredentialCheck::Rejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("(none)"));
    std::optional<std::string_view> value;
    if (c.authorization) value = *c.authorization;
    // Answered at once, and the same through the awaitable form.
    EXPECT_EQ(s.verify_now("/etc/users", value), c.want);
    EXPECT_EQ(run(s.verify("/etc/users", value)), c.want);
  }
  EXPECT_TRUE(events_->events().empty());

  // A file the configuration names but that was not loaded refuses everyone, and says so.
  EXPECT_EQ(s.verify_now("/etc/other", std::nullopt), CredentialCheck::Rejected);
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_THAT(events_->events()[0],
              StartsWith(" WARN kiv_proxy::server: no loaded htpasswd for this location "
                         "user_file=\"/etc/other\""));
}

TEST_F(GenerationServicesTest, RateLimitsOfTheGenerationsZones) {
  GenerationServices s = services();
  // The first request of a key passes at once, the next ones within the burst wait a second
  // each, and the one after is refused; another key has its own bucket.
  const auto start = std::chrono::steady_clock::now();
  // Answered at once; the awaitable form counts in the same zones.
  EXPECT_EQ(s.check_now("one", "k", 2, false), (LimitVerdict{LimitVerdict::Code::Pass, 0}));
  const LimitVerdict second = *s.check_now("one", "k", 2, false);
  // A second from the first request, less the time that has passed since (the zone counts
  // whole milliseconds: one more of slack); a busy machine may take a while between the two.
  const auto passed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  EXPECT_EQ(second.code, LimitVerdict::Code::Delay);
  EXPECT_GE(static_cast<std::int64_t>(second.delay_ms) + passed_ms + 1, 1000);
  EXPECT_LE(second.delay_ms, 1000u);
  EXPECT_EQ(run(s.check("one", "k", 2, false)).code, LimitVerdict::Code::Delay);
  EXPECT_EQ(s.check_now("one", "k", 2, false)->code, LimitVerdict::Code::Reject);
  EXPECT_EQ(s.check_now("one", "other", 0, false)->code, LimitVerdict::Code::Pass);
  EXPECT_TRUE(events_->events().empty());

  EXPECT_EQ(s.check_now("two", "k", 5, false)->code, LimitVerdict::Code::Reject);
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_THAT(events_->events()[0],
              Eq(" WARN kiv_proxy::server: unknown limit_req zone zone=\"two\"\n"));
}

}  // namespace
}  // namespace kiv::proxy::server
