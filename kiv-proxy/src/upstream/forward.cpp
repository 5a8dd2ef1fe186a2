#include "kiv/proxy/upstream/forward.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <chrono>
#include <unordered_map>
#include <utility>

#include "kiv/core/log.hpp"
#include "kiv/engine/upstream.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/tls/connector.hpp"
#include "kiv/proxy/upstream/exchange.hpp"
#include "kiv/proxy/upstream/pool.hpp"
#include "kiv/proxy/upstream/relay.hpp"

namespace kiv::proxy::upstream {

using server::build_status;
using server::LoggedUpstreams;
using server::ReportRate;
using server::TARGET;
using server::UpstreamAttempt;
namespace {

using engine::retry::TryKind;

std::uint64_t since(std::uint64_t start) noexcept {
  const std::uint64_t now = now_ms();
  return now > start ? now - start : 0;
}

// Whether a try that failed with `error` ended because the request was given up (its client
// went away): nothing is answered or logged for it then.
http::Task<bool> given_up(const UpstreamError& error) {
  if (error.kind() == UpstreamError::Kind::Cancelled) co_return true;
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// A failed try's answer: the bare status, and the line that says why. A line about an upstream
// that failed is written each time, whatever the diagnostic events' limit: an operator needs all
// of them to see which servers fail.
void fail(const ProxyTry& t, std::uint16_t status, const std::string& line, http::Response& out,
          ReportRate rate = ReportRate::Every) {
  if (!t.subrequest) t.server.diag(t.scope, line, rate);
  out.reset();
  build_status(status, t.presentation, out);
}

enum class Step : std::uint8_t { Connect, Handshake, Exchange };

std::string timed_out_line(Step step, const std::string& where) {
  switch (step) {
    case Step::Connect:
      return fmt::format("upstream connect timed out addr={}", where);
    case Step::Handshake:
      return fmt::format("upstream TLS handshake timed out addr={}", where);
    case Step::Exchange:
      break;
  }
  return fmt::format("upstream timed out addr={}", where);
}

std::string failed_line(Step step, const std::string& where, std::string_view error) {
  switch (step) {
    case Step::Connect:
      return fmt::format("upstream connect failed addr={} err={}", where, error);
    case Step::Handshake:
      return fmt::format("upstream TLS handshake failed addr={} err={}", where, error);
    case Step::Exchange:
      break;
  }
  return fmt::format("upstream exchange failed addr={} err={}", where, error);
}

// The 504 of a try that timed out in `step`, or the 502 of one that failed otherwise, with the
// line that says which.
void settle_failure(const ProxyTry& t, Step step, const common::SocketAddr& addr,
                    const UpstreamError& error, Forwarded& f, http::Response& out) {
  const std::string where = addr.to_string();
  // A subrequest writes no line of its own, so this event is all that tells of a TLS upstream
  // that the authorization or mirror location cannot reach.
  if (t.subrequest && step == Step::Handshake) {
    KIV_WARN(TARGET, "authorizer TLS handshake failed", {"addr", core::log::display(where)});
  }
  if (error.kind() == UpstreamError::Kind::TimedOut) {
    fail(t, 504, timed_out_line(step, where), out);
    f.outcome = TryKind::Timeout;
    f.status = 504;
    return;
  }
  // A body the client itself cut or broke is the client's doing, not the upstream's: it is
  // limited like the other lines a client alone can cause.
  const ReportRate rate = error.kind() == UpstreamError::Kind::ClientBodyFailed
                              ? ReportRate::Limited
                              : ReportRate::Every;
  fail(t, 502, failed_line(step, where, error.message()), out, rate);
  f.outcome = TryKind::Error;
  f.status = 502;
}

// What becomes of the connection once a try has its response head.
void settle(const ProxyTry& t, BodyOutcome outcome, const PoolKey& key,
            const UpgradeTarget& upgrade) {
  // A subrequest's connection goes with its outcome: closed, and any body left unread.
  if (t.subrequest) return;
  finish(std::move(outcome), key, t.group.keepalive, t.timeouts.read, upgrade);
}

}  // namespace

// The thread ends with its generation, so the map holds at most the generation's groups; a
// group made for one request balances with a state of its own and never comes here.
engine::lb::Selector& thread_selector(std::uint64_t slot) {
  thread_local std::unordered_map<std::uint64_t, engine::lb::Selector> selectors;
  return selectors[slot];
}

std::uint64_t now_ms() noexcept {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

http::Task<Forwarded> forward(const ProxyTry& t, common::SocketAddr addr, OutgoingBody body,
                              http::Response& out) {
  Forwarded f;
  const PoolKey key{
      t.slot, addr,
      t.tls_identity != nullptr ? std::optional<TlsIdentity>(*t.tls_identity) : std::nullopt};
  const ExchangeRequest request{t.head, t.head_method, t.upgrade != nullptr};
  const UpgradeTarget upgrade{t.upgrade, t.server.live()};
  const std::uint64_t start = now_ms();
  out.reset();

  // A pooled connection is tried only with a body that can be sent again: an upstream that
  // gave it up while idle is found out by the exchange, and the same bytes then go out on a new
  // connection.
  if (!body.is_streaming() && !t.subrequest) {
    std::optional<Connection> pooled = pool().take(key);
    // Only a connection with nothing on it: what came since it went idle (the end of the
    // stream, a late rest of an answer, a 408) would pass for the answer to this request.
    while (pooled && pooled->unusable()) pooled = pool().take(key);
    if (pooled) {
      ExchangeRequest reused = request;
      reused.retry_early_answer = t.resendable;
      auto result = co_await exchange(std::move(*pooled), body.share(), reused, t.timeouts, out);
      if (result) {
        f.header_time_ms = since(start);
        f.connect_time_ms = 0;
        finish(std::move(*result), key, t.group.keepalive, t.timeouts.read, upgrade);
        f.outcome = TryKind::Response;
        f.status = out.status;
        f.request_sent = true;
        co_return f;
      }
      if (co_await given_up(result.error())) {
        f.cancelled = true;
        co_return f;
      }
      if (result.error().kind() == UpstreamError::Kind::TimedOut) {
        fail(t, 504,
             fmt::format("upstream timed out on pooled connection addr={}", addr.to_string()), out);
        f.outcome = TryKind::Timeout;
        f.status = 504;
        f.request_sent = true;
        f.connect_time_ms = 0;
        co_return f;
      }
      // A failure before any byte of an answer is what a connection the upstream gave up while
      // idle shows: the request goes out again on a new one, when the upstream has read none of
      // it or reading it twice is harmless. A failure within an answer is the upstream's.
      const UpstreamError& error = result.error();
      if (!error.before_answer() || (!t.resendable && !error.nothing_sent())) {
        settle_failure(t, Step::Exchange, addr, error, f, out);
        f.request_sent = true;
        f.connect_time_ms = 0;
        co_return f;
      }
      out.reset();
    }
  }

  auto conn = co_await Connection::connect(addr, t.timeouts.connect);
  if (!conn) {
    if (co_await given_up(conn.error())) {
      f.cancelled = true;
      co_return f;
    }
    settle_failure(t, Step::Connect, addr, conn.error(), f, out);
    co_return f;
  }
  if (t.tls != nullptr && t.tls_identity != nullptr) {
    auto secured = co_await tls_handshake(std::move(*conn), *t.tls_identity, *t.tls,
                                          t.server.upstream_tls_files(), t.timeouts.connect);
    if (!secured) {
      if (co_await given_up(secured.error())) {
        f.cancelled = true;
        co_return f;
      }
      settle_failure(t, Step::Handshake, addr, secured.error(), f, out);
      co_return f;
    }
    *conn = std::move(*secured);
  }
  f.connect_time_ms = since(start);
  auto result = co_await exchange(std::move(*conn), std::move(body), request, t.timeouts, out);
  f.request_sent = true;
  if (!result) {
    if (co_await given_up(result.error())) {
      f.cancelled = true;
      co_return f;
    }
    settle_failure(t, Step::Exchange, addr, result.error(), f, out);
    co_return f;
  }
  f.header_time_ms = since(start);
  settle(t, std::move(*result), key, upgrade);
  f.outcome = TryKind::Response;
  f.status = out.status;
  co_return f;
}

http::Task<Forwarded> proxy_with_failover(const ProxyTry& t, OutgoingBody body, http::Response& out,
                                          LoggedUpstreams& log) {
  const Destination& to = t.destination;
  // Later tries send the same bytes or file, or the client's stream while no try has read it.
  const OutgoingBody replay = body.share();
  engine::upstream::Attempts attempts(t.group.policy, to.state().health, to.conditions(),
                                      to.next_upstream_timeout_ms(), to.next_upstream_tries(),
                                      t.method, now_ms());
  const engine::lb::Inputs inputs = to.inputs();
  std::vector<UpstreamAttempt> tried = log.fresh_list();
  std::optional<Forwarded> held;
  engine::lb::Selector own_selector;
  bool first = true;
  for (;;) {
    const std::uint64_t start = now_ms();
    // The thread's balancing state is used only for this synchronous pick.
    const std::optional<engine::upstream::Chosen> chosen =
        attempts.next(to.one_off() ? own_selector : thread_selector(t.slot), start, inputs);
    if (!chosen) {
      if (held) {
        log.groups.push_back(std::move(tried));
        co_return *held;
      }
      // Follows from failures already reported each time, and comes with every request while
      // the group is down.
      fail(t, 502, fmt::format("no endpoint available upstream={}", t.group.name), out,
           ReportRate::Limited);
      Forwarded none;
      none.status = 502;
      co_return none;
    }
    OutgoingBody this_body = first ? std::move(body) : replay.share();
    first = false;
    Forwarded f = co_await forward(t, chosen->addr, std::move(this_body), out);
    if (f.cancelled) co_return f;
    tried.push_back(UpstreamAttempt{chosen->addr, out.status, since(start), f.connect_time_ms,
                                    f.header_time_ms});
    // A stream this try began to read is gone: the request counts as sent, whatever the try
    // itself reported, and cannot go out again.
    const bool consumed = replay.consumed();
    engine::retry::TryOutcome outcome;
    outcome.kind = f.outcome;
    outcome.status = f.status;
    outcome.request_sent = f.request_sent || consumed;
    outcome.body_streamed = consumed;
    const bool again = attempts.record(chosen->index, outcome, now_ms());
    if (again && !consumed) {
      held = f;
      continue;
    }
    log.groups.push_back(std::move(tried));
    co_return f;
  }
}

}  // namespace kiv::proxy::upstream
