#pragma once

// Engine passes over small configurations read by the front end, with fake services that
// answer from tables and record what they were asked. By default each fake must be waited for,
// as the real services are behind a pooled gate, so that every pass is driven the slow way: it
// stops at each question, the question is answered through a real suspension on an event loop,
// and the pass runs again over the answers so far. A fake with `waits` false answers at once.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/engine/action.hpp"
#include "kiv/engine/phases.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::engine::testing {

using phases::Action;
using phases::Stat;

// The model of `text`, lowered without validation; a test failure (and an empty model) when
// it does not read. Host names are answered from a table: "localhost" only. The model is
// left mutable for tests that must shape what the front end never makes.
inline std::shared_ptr<ir::IrConfig> load(std::string_view text) {
  auto tokens = facade_conf::lex(text);
  if (!tokens) {
    ADD_FAILURE() << "lex: " << tokens.error().message();
    return std::make_shared<ir::IrConfig>();
  }
  auto directives = facade_conf::parse(std::move(*tokens));
  if (!directives) {
    ADD_FAILURE() << "parse: " << directives.error().message();
    return std::make_shared<ir::IrConfig>();
  }
  resolver::TableLookup lookup(resolver::TableLookup::Answers{
      {"localhost", {common::SocketAddr(*common::IpAddr::parse("127.0.0.1"), 0)}}});
  auto config = facade_conf::lower::tree::lower_config(*directives, lookup);
  if (!config) {
    for (const auto& e : config.error()) ADD_FAILURE() << "lower: " << e.message();
    return std::make_shared<ir::IrConfig>();
  }
  return std::make_shared<ir::IrConfig>(std::move(*config));
}

// Gives the event loop a turn, as a service that waits for an answer does.
inline Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, ::kiv::engine::use_task);
}

class FakeFs final : public phases::FileSystem {
 public:
  FakeFs() = default;
  explicit FakeFs(std::map<std::string, Stat> answers) : answers(std::move(answers)) {}

  std::optional<Stat> stat_now(std::string_view path) override {
    if (waits) return std::nullopt;
    return answer(std::string(path));
  }
  Task<Stat> stat(std::string_view path) override {
    std::string key(path);  // borrowed: copied before suspending
    co_await yield_once();
    co_return answer(std::move(key));
  }

  // `-x` asks these; each question is recorded in `asked` as "x:" and the path.
  std::optional<bool> is_executable_now(std::string_view path) override {
    if (waits) return std::nullopt;
    return executable_answer(std::string(path));
  }
  Task<bool> is_executable(std::string_view path) override {
    std::string key(path);
    co_await yield_once();
    co_return executable_answer(std::move(key));
  }

  std::map<std::string, Stat> answers;
  std::set<std::string> executable;
  std::vector<std::string> asked;
  bool waits = true;

 private:
  bool executable_answer(std::string key) {
    asked.push_back("x:" + key);
    return executable.contains(key);
  }
  Stat answer(std::string key) {
    asked.push_back(key);
    const auto it = answers.find(key);
    return it == answers.end() ? Stat::not_found() : it->second;
  }
};

class FakeCreds final : public phases::Credentials {
 public:
  struct Call {
    std::string user_file;
    std::optional<std::string> authorization;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::optional<phases::CredentialCheck> verify_now(
      std::string_view user_file, std::optional<std::string_view> authorization) override {
    if (waits) return std::nullopt;
    return answer(call_of(user_file, authorization));
  }
  Task<phases::CredentialCheck> verify(std::string_view user_file,
                                       std::optional<std::string_view> authorization) override {
    Call call = call_of(user_file, authorization);
    co_await yield_once();
    co_return answer(std::move(call));
  }

  // The authorization value that is accepted; any other is rejected.
  std::optional<std::string> accepted = "Basic dTpw";
  std::vector<Call> calls;
  bool waits = true;

 private:
  static Call call_of(std::string_view user_file, std::optional<std::string_view> authorization) {
    return Call{std::string(user_file),
                authorization ? std::optional<std::string>(*authorization) : std::nullopt};
  }
  phases::CredentialCheck answer(Call call) {
    calls.push_back(call);
    return call.authorization == accepted ? phases::CredentialCheck::Accepted
                                          : phases::CredentialCheck::Rejected;
  }
};

class FakeLimits final : public phases::RateLimiter {
 public:
  struct Call {
    std::string zone;
    std::string key;
    std::uint32_t burst = 0;
    bool nodelay = false;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::optional<phases::LimitVerdict> check_now(std::string_view zone, std::string_view key,
                                                std::uint32_t burst, bool nodelay) override {
    if (waits) return std::nullopt;
    return answer(Call{std::string(zone), std::string(key), burst, nodelay});
  }
  Task<phases::LimitVerdict> check(std::string_view zone, std::string_view key, std::uint32_t burst,
                                   bool nodelay) override {
    Call call{std::string(zone), std::string(key), burst, nodelay};
    co_await yield_once();
    co_return answer(std::move(call));
  }

  std::deque<phases::LimitVerdict> verdicts;  // answered in order; then Pass
  std::vector<Call> calls;
  bool waits = true;

 private:
  phases::LimitVerdict answer(Call call) {
    calls.push_back(std::move(call));
    if (verdicts.empty()) return phases::LimitVerdict{};
    const phases::LimitVerdict v = verdicts.front();
    verdicts.pop_front();
    return v;
  }
};

class FakeSubrequests final : public phases::Subrequests {
 public:
  std::optional<std::uint16_t> auth_request_now(std::string_view uri,
                                                const phases::HeaderMap&) override {
    if (waits) return std::nullopt;
    auth_uris.emplace_back(uri);
    return auth_status;
  }
  Task<std::uint16_t> auth_request(std::string_view uri, const phases::HeaderMap&) override {
    std::string copy(uri);
    co_await yield_once();
    auth_uris.push_back(copy);
    co_return auth_status;
  }
  bool mirror_now(std::string_view uri, const phases::HeaderMap&) override {
    if (waits) return false;
    mirrors.emplace_back(uri);
    return true;
  }
  Task<void> mirror(std::string_view uri, const phases::HeaderMap&) override {
    std::string copy(uri);
    co_await yield_once();
    mirrors.push_back(copy);
  }

  std::uint16_t auth_status = 200;
  std::vector<std::string> auth_uris;
  std::vector<std::string> mirrors;
  bool waits = true;
};

// A request with its texts owned here; `view()` borrows them.
struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::string args;
  std::string request_uri;  // the path and "?" args when left empty
  std::string host = "example.test";
  std::string scheme = "http";
  std::vector<std::pair<std::string, std::string>> headers;
  common::SocketAddr peer{common::IpAddr::v4({192, 0, 2, 10}), 40000};
  std::uint64_t start_unix_ms = 1700000000123;
  bool internal = false;

  phases::RequestView view() {
    fields_.clear();
    for (const auto& [n, v] : headers) fields_.push_back({n, v});
    if (request_uri.empty()) request_uri = args.empty() ? path : path + "?" + args;
    phases::RequestView v;
    v.peer = peer;
    v.method = method;
    v.path = path;
    v.args = args;
    v.request_uri = request_uri;
    v.headers = phases::HeaderMap(fields_);
    v.host = host;
    v.scheme = scheme;
    v.protocol = "HTTP/1.1";
    v.start_unix_ms = start_unix_ms;
    v.connection = 7;
    v.connection_requests = 1;
    v.request_length = 80;
    v.internal = internal;
    return v;
  }

 private:
  std::vector<phases::HeaderField> fields_;
};

// Runs an engine awaitable to completion on a local event loop.
inline void run(Task<void> op) {
  asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!done) throw std::runtime_error("the awaitable did not complete");
}

// An engine pass to its end, as request handling drives it: each run that stops at a question
// is followed by the question's answer, awaited on an event loop, and the next run; each
// answer must add one to the record.
inline Action run_pass(phases::Pass& pass, const ir::IrConfig& config,
                       const phases::RequestView& view, phases::FileSystem& fs,
                       phases::Credentials& credentials, phases::RateLimiter& limits,
                       phases::Subrequests& subrequests, std::size_t listener = 0) {
  Action action =
      phases::handle(pass, config, view, fs, credentials, limits, subrequests, listener);
  while (pass.calls.pending()) {
    const std::size_t before = pass.calls.recorded();
    run(pass.calls.resolve());
    EXPECT_EQ(pass.calls.recorded(), before + 1);
    action = phases::handle(pass, config, view, fs, credentials, limits, subrequests, listener);
  }
  return action;
}

// The same with a pass of its own, for callers that read nothing after it.
inline Action run_pass(const ir::IrConfig& config, const phases::RequestView& view,
                       phases::FileSystem& fs, phases::Credentials& credentials,
                       phases::RateLimiter& limits, phases::Subrequests& subrequests,
                       std::size_t listener = 0) {
  phases::Pass pass;
  return run_pass(pass, config, view, fs, credentials, limits, subrequests, listener);
}

// One configuration with its services; `pass` runs one engine pass.
struct Engine {
  explicit Engine(std::string_view text) : config(load(text)) {}

  Action pass(Request& request, std::size_t listener = 0) {
    const phases::RequestView view = request.view();
    return run_pass(*config, view, fs, creds, limits, subrequests, listener);
  }

  // Whether every fake must be waited for (the default) or answers at once.
  void set_waits(bool waits) {
    fs.waits = waits;
    creds.waits = waits;
    limits.waits = waits;
    subrequests.waits = waits;
  }

  std::shared_ptr<ir::IrConfig> config;
  FakeFs fs;
  FakeCreds creds;
  FakeLimits limits;
  FakeSubrequests subrequests;
};

// The variant an action holds, or a test failure.
template <class T>
const T& as(const Action& action) {
  const T* held = std::get_if<T>(&action.kind);
  if (held == nullptr) {
    ADD_FAILURE() << "the action holds variant " << action.kind.index();
    static const T empty{};
    return empty;
  }
  return *held;
}

// The same taken out of a temporary action, so that a reference bound to the result keeps it.
template <class T>
T as(Action&& action) {
  T* held = std::get_if<T>(&action.kind);
  if (held == nullptr) {
    ADD_FAILURE() << "the action holds variant " << action.kind.index();
    return T{};
  }
  return std::move(*held);
}

// The status a client would receive and the innermost action, with the wrappers taken off.
struct Outcome {
  std::uint16_t status = 0;  // the Respond's status, replaced by a WithStatus; 0 otherwise
  std::uint64_t delay_ms = 0;
  Action action = phases::respond(0, {});
};

inline Outcome outcome(Action action) {
  phases::Unwrapped u = phases::unwrap(std::move(action));
  Outcome out;
  out.delay_ms = u.delay_ms;
  if (const auto* r = std::get_if<Action::Respond>(&u.action.kind)) out.status = r->status;
  if (u.status) out.status = *u.status;
  out.action = std::move(u.action);
  return out;
}

}  // namespace kiv::engine::testing
