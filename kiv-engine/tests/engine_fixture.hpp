#pragma once

// Engine passes over small configurations read by the front end, with fake services that
// answer from tables and record what they were asked. Each fake suspends once before it
// answers, as the real services do, so the passes are driven through real suspensions.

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

  Task<Stat> stat(std::string_view path) override {
    std::string key(path);  // borrowed: copied before suspending
    co_await yield_once();
    asked.push_back(key);
    const auto it = answers.find(key);
    co_return it == answers.end() ? Stat::not_found() : it->second;
  }

  std::map<std::string, Stat> answers;
  std::vector<std::string> asked;
};

class FakeCreds final : public phases::Credentials {
 public:
  struct Call {
    std::string user_file;
    std::optional<std::string> authorization;
    friend bool operator==(const Call&, const Call&) = default;
  };

  Task<phases::CredentialCheck> verify(
      std::string_view user_file, std::optional<std::string_view> authorization) override {
    Call call{std::string(user_file),
              authorization ? std::optional<std::string>(*authorization) : std::nullopt};
    co_await yield_once();
    calls.push_back(call);
    co_return call.authorization == accepted ? phases::CredentialCheck::Accepted
                                             : phases::CredentialCheck::Rejected;
  }

  // The authorization value that is accepted; any other is rejected.
  std::optional<std::string> accepted = "Basic dTpw";
  std::vector<Call> calls;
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

  Task<phases::LimitVerdict> check(std::string_view zone, std::string_view key,
                                              std::uint32_t burst, bool nodelay) override {
    Call call{std::string(zone), std::string(key), burst, nodelay};
    co_await yield_once();
    calls.push_back(call);
    if (verdicts.empty()) co_return phases::LimitVerdict{};
    const phases::LimitVerdict v = verdicts.front();
    verdicts.pop_front();
    co_return v;
  }

  std::deque<phases::LimitVerdict> verdicts;  // answered in order; then Pass
  std::vector<Call> calls;
};

class FakeSubrequests final : public phases::Subrequests {
 public:
  Task<std::uint16_t> auth_request(std::string_view uri,
                                              const phases::HeaderMap&) override {
    std::string copy(uri);
    co_await yield_once();
    auth_uris.push_back(copy);
    co_return auth_status;
  }
  Task<void> mirror(std::string_view uri, const phases::HeaderMap&) override {
    std::string copy(uri);
    co_await yield_once();
    mirrors.push_back(copy);
  }

  std::uint16_t auth_status = 200;
  std::vector<std::string> auth_uris;
  std::vector<std::string> mirrors;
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

template <class T>
Task<void> store_into(Task<T> op, std::optional<T>& out) {
  T value = co_await std::move(op);
  out.emplace(std::move(value));
}

// Runs an engine awaitable to completion on a local event loop. (An action has no empty
// state, so the result is stored by the coroutine rather than handed to the completion.)
template <class T>
T run(Task<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, store_into(std::move(op), out), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!out) throw std::runtime_error("the engine pass did not complete");
  return std::move(*out);
}

// One configuration with its services; `pass` runs one engine pass.
struct Engine {
  explicit Engine(std::string_view text) : config(load(text)) {}

  Action pass(Request& request, std::size_t listener = 0) {
    const phases::RequestView view = request.view();
    return run(phases::handle(*config, view, fs, creds, limits, subrequests, listener));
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
