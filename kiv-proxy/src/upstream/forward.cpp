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
#include "kiv/proxy/upstream/tls_connector.hpp"
#include "kiv/proxy/upstream/exchange.hpp"
#include "kiv/proxy/upstream/pool.hpp"
#include "kiv/proxy/upstream/relay.hpp"
#include "try_task.hpp"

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

// A failed try's answer: the bare status, and the line that says why. A line about an upstream
// that failed is written each time, whatever the diagnostic events' limit: an operator needs all
// of them to see which servers fail.
void fail(const ProxyTry& t, std::uint16_t status, const std::string& line, http::Response& out,
          ReportRate rate = ReportRate::Every) {
  if (!t.subrequest) t.server.diag(t.scope, line, rate);
  out.reset();
  build_status(status, t.presentation, out);
}

using Step = TryStep;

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

}  // namespace

std::uint64_t now_ms() noexcept {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void ForwardFinish::connected() noexcept { connect_time_ms = since(start_ms); }

bool ForwardFinish::again(const UpstreamError& error) const noexcept {
  // A failed exchange has handed nothing of the answer on, and on a reused connection its
  // failure may be the connection's rather than the upstream's: given up while idle, or holding
  // bytes that were no answer to this request (a late rest of an earlier one read as the head,
  // an answer cut off when the upstream closed it). The request goes out again on a new one, when
  // the upstream has read none of it or reading it twice is harmless. A pooled connection that
  // stays silent until the time-out is not retried, nor is a body whose own file failed to read:
  // a new connection would read the same file.
  return error.kind() != UpstreamError::Kind::TimedOut &&
         error.kind() != UpstreamError::Kind::BodyFile && (t->resendable || error.nothing_sent());
}

Forwarded ForwardFinish::failed(TryStep step, bool reused, UpstreamError error, bool cancelled) {
  Forwarded f;
  if (cancelled) {
    f.cancelled = true;
    return f;
  }
  f.request_sent = step == TryStep::Exchange;
  if (error.kind() == UpstreamError::Kind::BodyFile) {
    // Answered as a file read that the gate gave up on is, without a line: the upstream did
    // nothing wrong.
    out->reset();
    build_status(error.status(), t->presentation, *out);
    f.connect_time_ms = reused ? std::optional<std::uint64_t>(0) : connect_time_ms;
    f.status = error.status();
    f.own_failure = true;
    return f;
  }
  if (reused) {
    f.connect_time_ms = 0;
    if (error.kind() == UpstreamError::Kind::TimedOut) {
      fail(*t, 504,
           fmt::format("upstream timed out on pooled connection addr={}", addr.to_string()), *out);
      f.outcome = TryKind::Timeout;
      f.status = 504;
      return f;
    }
  } else {
    f.connect_time_ms = connect_time_ms;
  }
  settle_failure(*t, step, addr, error, f, *out);
  return f;
}

Forwarded ForwardFinish::answered(BodyOutcome outcome, bool reused) {
  Forwarded f;
  f.header_time_ms = since(start_ms);
  f.connect_time_ms = reused ? std::optional<std::uint64_t>(0) : connect_time_ms;
  f.outcome = TryKind::Response;
  f.status = out->status;
  f.request_sent = true;
  // A subrequest's connection goes with its outcome: closed, and any body left unread.
  if (!t->subrequest) {
    const PoolKey key{t->slot, addr, t->tls_identity};
    finish(std::move(outcome), key, t->group.keepalive, t->timeouts.read,
           UpgradeTarget{t->upgrade, t->server.live()});
  }
  return f;
}

namespace {

// An idle connection of the pool for a try on `addr` with `body`: only with a body that can be
// sent again, since an upstream that gave the connection up while idle is found out by the
// exchange and the same bytes then go out on a new connection; never for a subrequest.
std::optional<Connection> take_pooled(const ProxyTry& t, const common::SocketAddr& addr,
                                      const OutgoingBody& body) {
  if (body.is_streaming() || t.subrequest) return std::nullopt;
  const PoolKey key{t.slot, addr, t.tls_identity};
  std::optional<Connection> pooled = pool().take(key);
  // Only a connection with nothing on it: what came since it went idle (the end of the stream,
  // a late rest of an answer, a 408) would pass for the answer to this request.
  while (pooled && pooled->unusable()) pooled = pool().take(key);
  return pooled;
}

// How a try of `t` makes a new connection to `addr`.
Dial dial_for(const ProxyTry& t, const common::SocketAddr& addr) {
  Dial dial;
  dial.may_dial = true;
  dial.addr = addr;
  if (t.tls != nullptr && t.tls_identity != nullptr) {
    dial.tls = t.tls;
    dial.identity = t.tls_identity;
    dial.files = &t.server.upstream_tls_files();
  }
  return dial;
}

ExchangeRequest request_of(const ProxyTry& t) {
  ExchangeRequest request{t.head, t.head_method, t.upgrade != nullptr};
  request.retry_early_answer = t.resendable;
  return request;
}

// An outcome known without a try.
http::Task<Forwarded> settled(Forwarded f) { co_return f; }

}  // namespace

http::Task<Forwarded> forward(const ProxyTry& t, common::SocketAddr addr, OutgoingBody body,
                              http::Response& out) {
  out.reset();
  std::optional<Connection> pooled = take_pooled(t, addr, body);
  ForwardFinish finish;
  finish.t = &t;
  finish.addr = addr;
  finish.start_ms = now_ms();
  finish.out = &out;
  // The try is this one task: no frame of its own here.
  return run_try(std::move(pooled), dial_for(t, addr), std::move(body), request_of(t), t.timeouts,
                 out, std::move(finish));
}

FailoverFinish::FailoverFinish(const ProxyTry& t, http::Response& out, LoggedUpstreams& logged,
                               OutgoingBody shared)
    : log(&logged),
      attempts(t.destination.attempts(t.method, now_ms())),
      tried(logged.fresh_list()),
      replay(std::move(shared)) {
  one.t = &t;
  one.out = &out;
}

bool FailoverFinish::pick() {
  const ProxyTry& t = *one.t;
  pick_ms = now_ms();
  // The thread's balancing state is used only for this synchronous pick.
  const std::optional<engine::upstream::Chosen> chosen =
      attempts.next(t.destination.selector(own_selector), pick_ms, t.destination.inputs());
  if (!chosen) return false;
  index = chosen->index;
  one.addr = chosen->addr;
  one.connect_time_ms.reset();
  one.out->reset();
  one.start_ms = now_ms();
  return true;
}

void FailoverFinish::next(std::optional<Connection>& given, Dial& dial, OutgoingBody& body) {
  body = replay.share();
  given = take_pooled(*one.t, one.addr, body);
  dial = dial_for(*one.t, one.addr);
}

Forwarded FailoverFinish::none_left() {
  if (held) {
    log->groups.push_back(std::move(tried));
    return *held;
  }
  // Follows from failures already reported each time, and comes with every request while the
  // group is down.
  fail(*one.t, 502, fmt::format("no endpoint available upstream={}", one.t->group.name), *one.out,
       ReportRate::Limited);
  Forwarded none;
  none.status = 502;
  return none;
}

std::optional<Forwarded> FailoverFinish::failed(TryStep step, bool reused, UpstreamError error,
                                                bool cancelled) {
  return after(one.failed(step, reused, std::move(error), cancelled));
}

std::optional<Forwarded> FailoverFinish::answered(BodyOutcome outcome, bool reused) {
  return after(one.answered(std::move(outcome), reused));
}

std::optional<Forwarded> FailoverFinish::after(Forwarded f) {
  if (f.cancelled) return f;
  tried.push_back(UpstreamAttempt{one.addr, one.out->status, since(pick_ms), f.connect_time_ms,
                                  f.header_time_ms});
  if (f.own_failure) {
    log->groups.push_back(std::move(tried));
    return f;
  }
  // A stream this try began to read is gone: the request counts as sent, whatever the try
  // itself reported, and cannot go out again.
  const bool consumed = replay.consumed();
  engine::retry::TryOutcome outcome;
  outcome.kind = f.outcome;
  outcome.status = f.status;
  outcome.request_sent = f.request_sent || consumed;
  outcome.body_streamed = consumed;
  const bool again = attempts.record(index, outcome, now_ms());
  if (again && !consumed) {
    held = f;
    if (pick()) return std::nullopt;
    return none_left();
  }
  log->groups.push_back(std::move(tried));
  return f;
}

http::Task<Forwarded> proxy_with_failover(const ProxyTry& t, OutgoingBody body, http::Response& out,
                                          LoggedUpstreams& log) {
  FailoverFinish finish(t, out, log, body.share());
  if (!finish.pick()) return settled(finish.none_left());
  std::optional<Connection> pooled = take_pooled(t, finish.one.addr, body);
  const Dial dial = dial_for(t, finish.one.addr);
  // Every try is this one task.
  return run_try(std::move(pooled), dial, std::move(body), request_of(t), t.timeouts, out,
                 std::move(finish));
}

}  // namespace kiv::proxy::upstream
