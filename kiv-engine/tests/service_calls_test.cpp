#include "kiv/engine/service_calls.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "engine_fixture.hpp"

namespace kiv::engine::phases {
namespace {

using testing::FakeCreds;
using testing::FakeFs;
using testing::FakeLimits;
using testing::FakeSubrequests;

// The services of one test, with the calls started over them.
struct Calls {
  Calls() { start(); }
  void start() { calls.start(fs, creds, limits, subrequests); }

  FakeFs fs{{{"/a", Stat::file()}, {"/d/", Stat::directory()}}};
  FakeCreds creds;
  FakeLimits limits;
  FakeSubrequests subrequests;
  ServiceCalls calls;
};

TEST(ServiceCalls, AnswersAtOnceRecordsAndReplaysInOrder) {
  Calls c;
  c.fs.waits = false;
  c.limits.waits = false;
  c.limits.verdicts = {{LimitVerdict::Code::Delay, 40}};
  c.subrequests.auth_status = 204;

  // A run whose services all answer at once: nothing pending, every answer recorded.
  EXPECT_EQ(c.calls.stat("/a"), Stat::file());
  EXPECT_EQ(c.calls.check("z", "k", 3, true), (LimitVerdict{LimitVerdict::Code::Delay, 40}));
  EXPECT_EQ(c.calls.stat("/d/"), Stat::directory());
  EXPECT_FALSE(c.calls.pending());
  EXPECT_EQ(c.calls.recorded(), 3u);

  // The subrequest must wait: the run is void from here on. Its question is kept; the later
  // ones answer placeholders and reach no service.
  EXPECT_EQ(c.calls.auth_request("/auth", HeaderMap()), 500);
  ASSERT_TRUE(c.calls.pending());
  const auto* pending = std::get_if<pending_call::AuthRequest>(c.calls.pending_call());
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->uri, "/auth");
  EXPECT_EQ(c.calls.stat("/a"), Stat::unavailable_with(500));
  EXPECT_EQ(c.calls.check("z", "k", 3, true).code, LimitVerdict::Code::Reject);
  EXPECT_EQ(c.calls.verify("/users", std::nullopt), CredentialCheck::Rejected);
  EXPECT_FALSE(c.calls.is_executable("/a"));
  c.calls.mirror("/m", HeaderMap());
  EXPECT_EQ(c.fs.asked, (std::vector<std::string>{"/a", "/d/"}));
  EXPECT_EQ(c.limits.calls.size(), 1u);
  EXPECT_TRUE(c.creds.calls.empty());
  EXPECT_TRUE(c.subrequests.auth_uris.empty());
  EXPECT_TRUE(c.subrequests.mirrors.empty());
  EXPECT_EQ(c.calls.recorded(), 3u);

  testing::run(c.calls.resolve());
  EXPECT_FALSE(c.calls.pending());
  EXPECT_EQ(c.calls.recorded(), 4u);
  EXPECT_EQ(c.subrequests.auth_uris, (std::vector<std::string>{"/auth"}));

  // The next run hears the four answers again without asking, and goes on past them.
  c.start();
  c.limits.verdicts = {{LimitVerdict::Code::Reject, 0}};  // what a second check would answer
  EXPECT_EQ(c.calls.stat("/a"), Stat::file());
  EXPECT_EQ(c.calls.check("z", "k", 3, true), (LimitVerdict{LimitVerdict::Code::Delay, 40}));
  EXPECT_EQ(c.calls.stat("/d/"), Stat::directory());
  EXPECT_EQ(c.calls.auth_request("/auth", HeaderMap()), 204);
  EXPECT_EQ(c.calls.stat("/a"), Stat::file());
  EXPECT_FALSE(c.calls.pending());
  EXPECT_EQ(c.fs.asked, (std::vector<std::string>{"/a", "/d/", "/a"}));
  EXPECT_EQ(c.limits.calls.size(), 1u);
  EXPECT_EQ(c.subrequests.auth_uris.size(), 1u);
  EXPECT_EQ(c.calls.recorded(), 5u);

  // A run that ended without waiting leaves nothing to the next start: a new request.
  c.start();
  EXPECT_EQ(c.calls.recorded(), 0u);
  EXPECT_EQ(c.calls.stat("/d/"), Stat::directory());
  EXPECT_EQ(c.fs.asked.size(), 4u);
}

TEST(ServiceCalls, APendingCallOwnsItsArgumentsAndEachKindIsAnsweredThroughItsService) {
  Calls c;  // every fake must be waited for
  c.subrequests.auth_status = 401;
  const std::vector<HeaderField> fields = {{"authorization", "Basic dTpw"}};
  const HeaderMap headers(fields);

  struct Step {
    std::string_view name;
    std::function<void(ServiceCalls&, std::string)> ask;
  };
  const Step steps[] = {
      {"stat", [](ServiceCalls& s, std::string text) { s.stat(text); }},
      {"is_executable", [](ServiceCalls& s, std::string text) { s.is_executable(text); }},
      {"verify",
       [](ServiceCalls& s, std::string text) { s.verify(text, std::string_view("Basic dTpw")); }},
      {"check", [](ServiceCalls& s, std::string text) { s.check("zone", text, 2, false); }},
      {"auth_request", [&](ServiceCalls& s, std::string text) { s.auth_request(text, headers); }},
      {"mirror", [&](ServiceCalls& s, std::string text) { s.mirror(text, headers); }},
  };
  // Each run asks the recorded questions again, then one more that must wait; the text it
  // passes is gone before the question is answered.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    c.start();
    for (std::size_t j = 0; j <= i; ++j) steps[j].ask(c.calls, "/" + std::string(steps[j].name));
    ASSERT_TRUE(c.calls.pending());
    EXPECT_EQ(c.calls.pending_call()->index(), i);
    testing::run(c.calls.resolve());
    EXPECT_EQ(c.calls.recorded(), i + 1);
  }
  c.start();
  EXPECT_EQ(c.calls.stat("/stat"), Stat::not_found());
  EXPECT_FALSE(c.calls.is_executable("/is_executable"));
  EXPECT_EQ(c.calls.verify("/verify", std::string_view("Basic dTpw")), CredentialCheck::Accepted);
  EXPECT_EQ(c.calls.check("zone", "/check", 2, false), LimitVerdict{});
  EXPECT_EQ(c.calls.auth_request("/auth_request", headers), 401);
  c.calls.mirror("/mirror", headers);
  EXPECT_FALSE(c.calls.pending());

  EXPECT_EQ(c.fs.asked, (std::vector<std::string>{"/stat", "x:/is_executable"}));
  EXPECT_EQ(c.creds.calls, (std::vector<FakeCreds::Call>{{"/verify", std::string("Basic dTpw")}}));
  EXPECT_EQ(c.limits.calls, (std::vector<FakeLimits::Call>{{"zone", "/check", 2, false}}));
  EXPECT_EQ(c.subrequests.auth_uris, (std::vector<std::string>{"/auth_request"}));
  EXPECT_EQ(c.subrequests.mirrors, (std::vector<std::string>{"/mirror"}));
}

TEST(ServiceCalls, ARecordIsNeverReplayedToAPassStartedAfresh) {
  Calls c;
  c.limits.waits = false;
  c.limits.verdicts = {{LimitVerdict::Code::Reject, 0}, {LimitVerdict::Code::Pass, 0}};

  // A request whose pass waited and was given up before its answer came.
  EXPECT_EQ(c.calls.check("z", "k", 0, false).code, LimitVerdict::Code::Reject);
  c.calls.stat("/a");
  ASSERT_TRUE(c.calls.pending());

  // The next pass starts with an empty record and asks for itself.
  c.start();
  EXPECT_FALSE(c.calls.pending());
  EXPECT_EQ(c.calls.recorded(), 0u);
  EXPECT_EQ(c.calls.check("z", "k", 0, false).code, LimitVerdict::Code::Pass);
  EXPECT_EQ(c.limits.calls.size(), 2u);

  // `clear` forgets a resolved record too.
  c.calls.stat("/a");
  testing::run(c.calls.resolve());
  c.calls.clear();
  c.start();
  EXPECT_EQ(c.calls.recorded(), 0u);
  c.fs.waits = false;
  EXPECT_EQ(c.calls.stat("/a"), Stat::file());
  EXPECT_EQ(c.fs.asked, (std::vector<std::string>{"/a", "/a"}));
}

}  // namespace
}  // namespace kiv::engine::phases
