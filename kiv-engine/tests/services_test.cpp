/*
 * Checks the null services, the header view and the per-request context, and shows that a fake
 * service which really suspends can drive code awaiting it. Two run() overloads turn a Task into a
 * plain call: each owns an event loop, spawns the task on it and drains the loop before returning,
 * so assertions see finished results. FakeFs and stat_all supply the suspending path, while the
 * null services are asked through both their immediate and awaitable forms. The tests share no
 * state.
 */
#include "kiv/engine/services.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/engine/ctx.hpp"

namespace kiv::engine::phases {
namespace {

// Runs one engine-side awaitable to completion on a local event loop, as a test drives the
// engine with fake services.
template <class T>
T run(Task<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  // On failure asio passes a default-constructed T along with the exception, so the value is kept
  // only when e is null. The lambda may capture locals by reference because io.run() returns
  // before they go out of scope.
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out = std::move(value);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // The loop also stops when it runs out of work with the task unfinished. Then out is empty, this
  // check reports it, and value() below throws instead of yielding a made-up answer.
  EXPECT_TRUE(out.has_value());
  return std::move(out).value();
}

// Being a non-template, this overload is preferred for Task<void>, where the template would need
// an impossible std::optional<void>. It returns false if the loop ran dry before the task
// completed.
bool run(Task<void> op) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    // An exception thrown in a handler leaves through io.run(), so the caller of run() receives
    // the task's failure.
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  return done;
}

TEST(NullServices, AnswerAtOnceWithoutLimitsAuthenticationOrSubrequests) {
  const std::vector<HeaderField> fields = {{"authorization", "Basic dTpw"}};
  const HeaderMap headers(fields);

  // The immediate forms answer, and the awaitable forms answer the same.
  NoLimits limits;
  EXPECT_EQ(limits.check_now("zone", "key", 0, false), LimitVerdict{});
  EXPECT_EQ(run(limits.check("zone", "key", 0, false)), LimitVerdict{});
  EXPECT_EQ(limits.check_now("", "", 1000, true), LimitVerdict{});
  EXPECT_EQ(run(limits.check("", "", 1000, true)).code, LimitVerdict::Code::Pass);

  NoSubrequests subrequests;
  // With no subrequest service, an authorization question gets a server error, not a success
  // status.
  EXPECT_EQ(subrequests.auth_request_now("/auth", headers), 500);
  EXPECT_EQ(run(subrequests.auth_request("/auth", headers)), 500);
  EXPECT_TRUE(subrequests.mirror_now("/mirror", headers));
  EXPECT_TRUE(run(subrequests.mirror("/mirror", headers)));

  NoAuthCreds creds;
  EXPECT_EQ(creds.verify_now("/etc/kiv/htpasswd", std::string_view("Basic dTpw")),
            CredentialCheck::NotChecked);
  EXPECT_EQ(run(creds.verify("/etc/kiv/htpasswd", std::string_view("Basic dTpw"))),
            CredentialCheck::NotChecked);
  // Missing credentials also give NotChecked, which is distinct from Rejected.
  EXPECT_EQ(creds.verify_now("/etc/kiv/htpasswd", std::nullopt), CredentialCheck::NotChecked);
  EXPECT_EQ(run(creds.verify("/etc/kiv/htpasswd", std::nullopt)), CredentialCheck::NotChecked);
}

// A file system that answers from a table, after giving the event loop a turn, the way the
// real one answers from its blocking pool.
class FakeFs final : public FileSystem {
 public:
  explicit FakeFs(std::map<std::string, Stat> answers) : answers_(std::move(answers)) {}

  // Empty means there is no immediate answer, so a result comes only from awaiting stat().
  std::optional<Stat> stat_now(std::string_view) override { return std::nullopt; }

  Task<Stat> stat(std::string_view path) override {
    const std::string key(path);  // the argument is borrowed: copy before suspending
    // Posting to the coroutine's own executor queues its continuation behind this suspension.
    // Without it the fake would answer without ever suspending.
    co_await asio::post(co_await asio::this_coro::executor, ::kiv::engine::use_task);
    asked.push_back(key);
    const auto it = answers_.find(key);
    // Keys match exactly, so "/srv/" needs its trailing slash, and an unlisted path such as "/x"
    // is not found.
    co_return it == answers_.end() ? Stat::not_found() : it->second;
  }

  std::vector<std::string> asked;

 private:
  std::map<std::string, Stat> answers_;
};

// The paths are taken by value so the strings live in the coroutine frame across each suspension;
// fs is only referenced and must outlive the task.
Task<std::vector<Stat>> stat_all(FileSystem& fs, std::vector<std::string> paths) {
  std::vector<Stat> out;
  for (const auto& p : paths) {
    const Stat s = co_await fs.stat(p);
    out.push_back(s);
  }
  co_return out;
}

TEST(Services, ASuspendingFakeDrivesTheEngineSide) {
  FakeFs fs({{"/srv/a", Stat::file()},
             {"/srv/", Stat::directory()},
             {"/srv/secret", Stat::forbidden()},
             {"/srv/slow", Stat::unavailable_with(503)}});
  const auto answers = run(stat_all(fs, {"/srv/a", "/srv/", "/srv/secret", "/srv/slow", "/x"}));
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_TRUE(answers[0].is_file());
  EXPECT_TRUE(answers[1].is_dir());
  EXPECT_EQ(answers[2].tag(), Stat::Tag::Forbidden);
  EXPECT_TRUE(answers[3].unavailable());
  EXPECT_EQ(answers[3].status(), 503);
  EXPECT_EQ(answers[4], Stat::not_found());
  // stat_all awaits one path at a time, so the order of asking equals the order of the list.
  EXPECT_EQ(fs.asked,
            (std::vector<std::string>{"/srv/a", "/srv/", "/srv/secret", "/srv/slow", "/x"}));
}

// The protocol engine's own header record: the map views it without copying.
struct WireField {
  std::string_view name;
  std::string_view value;
};

TEST(HeaderMap, ViewsForeignFieldsAndFindsNamesInAnyCase) {
  const WireField wire[] = {{"Host", "a.test"}, {"X-Dup", "1"}, {"x-dup", "2"}, {"Empty", ""}};
  const HeaderMap map(wire);
  ASSERT_EQ(map.size(), 4u);
  EXPECT_EQ(map[0].name, "Host");
  EXPECT_EQ(map[0].value.data(), wire[0].value.data());  // a view, not a copy
  EXPECT_EQ(map.find("host"), "a.test");
  EXPECT_EQ(map.find("X-DUP"), "1");  // the first of repeated fields
  // A field with an empty value is found, unlike an absent one, which gives nullopt.
  EXPECT_EQ(map.find("empty"), "");
  EXPECT_EQ(map.find("missing"), std::nullopt);

  std::vector<std::string> names;
  for (const HeaderField f : map) names.emplace_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "X-Dup", "x-dup", "Empty"}));

  const HeaderMap none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.find("host"), std::nullopt);
  EXPECT_EQ(none.begin(), none.end());
}

TEST(Ctx, FindsTheChosenServerByReference) {
  ir::IrConfig config;
  config.servers.resize(3);
  // Identifiers equal positions at first, so lookup by index would pass too; the swap further down
  // tells the two apart.
  for (ir::ServerRef i = 0; i < 3; ++i) config.servers[i].id = i;
  RequestView request;
  request.peer = common::SocketAddr(common::IpAddr::v4({192, 0, 2, 1}), 40000);
  ServiceCalls calls;
  Ctx ctx(config, request, calls);
  EXPECT_EQ(ctx.client, request.peer);
  EXPECT_EQ(ctx.max_delay_ms, 0u);
  EXPECT_FALSE(ctx.error_page_used);

  ctx.server_ref = 2;
  EXPECT_EQ(ctx.server(), &config.servers[2]);
  // The identifiers run from 0 to 2, so 3 names no server.
  ctx.server_ref = 3;
  EXPECT_EQ(ctx.server(), nullptr);
  // Found by identifier even when the list is not in reference order.
  std::swap(config.servers[0], config.servers[2]);
  // The list now holds identifiers 2, 1, 0, so reference 2 must lead to position 0.
  ctx.server_ref = 2;
  EXPECT_EQ(ctx.server(), &config.servers[0]);
}

}  // namespace
}  // namespace kiv::engine::phases
