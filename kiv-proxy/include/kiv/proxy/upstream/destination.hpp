#pragma once

// Where the tries of a proxied request go, and how they are made: the upstream group (a
// configured one, or one resolved for this request alone) with its state, the TLS settings
// toward it with their identity, the time-outs, the next-upstream settings, the balancing
// inputs, and whether the request may go out again once it may have reached an upstream.
//
// Every kind of try is built from one of these (a request's own tries, an authorization or
// mirror subrequest's try, a background refresh of a cached answer), so that no caller
// assembles the settings of a try by itself and none can leave one out.
//
// Lifecycle: `find_destination` makes one in the request's task (and `resolve_destination`
// completes it when its host is resolved at run time); the request's tries borrow it. It
// borrows from the generation's routing snapshot and from the engine's proxy action, so it
// lives no longer than the request that made it; work that outlives the request (a
// background refresh) takes `kept()`, a copy that owns what the action held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/lb.hpp"
#include "kiv/engine/upstream.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/server/upstreams.hpp"
#include "kiv/proxy/tls/identity.hpp"
#include "kiv/proxy/upstream/dynamic.hpp"
#include "kiv/proxy/upstream/request_body.hpp"

namespace kiv::proxy::upstream {

using server::Routing;
using server::RuntimeState;
using server::UpstreamState;

// Why a request has no destination: the status to answer, and the error-log line (none when
// empty).
struct DestinationFailure {
  std::uint16_t status = 500;
  std::string message;
};

class Destination {
 public:
  // Made by find_destination; a moved Destination keeps what it borrows.
  Destination(Destination&&) noexcept = default;
  Destination& operator=(Destination&&) noexcept = default;
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  // Whether the group is known: false only between find_destination and resolve_destination
  // for a host resolved at run time.
  bool resolved() const noexcept { return group_ != nullptr || one_off_.has_value(); }

  // The group and its state; only once resolved.
  const ir::Upstream& group() const noexcept { return one_off_ ? one_off_->group : *group_; }
  const UpstreamState& state() const noexcept { return one_off_ ? *one_off_->state : *state_; }
  // A group made for this request alone: it balances with a state of its own, so that nothing
  // is kept on the serving thread for it.
  bool one_off() const noexcept { return one_off_.has_value(); }

  const ProxyTimeouts& timeouts() const noexcept { return timeouts_; }
  // Toward an https destination: its TLS settings and their identity toward the group (both
  // set once resolved, or both null for plain connections). The identity toward a configured
  // group is the thread's interned one (interned_identity): equal identities are one object.
  const ir::UpstreamTls* tls() const noexcept { return tls_; }
  const TlsIdentity* tls_identity() const noexcept {
    return own_identity_ ? &*own_identity_ : tls_identity_;
  }

  const ir::NextUpstream& conditions() const noexcept { return conditions_; }
  std::uint64_t next_upstream_timeout_ms() const noexcept { return next_upstream_timeout_ms_; }
  std::uint32_t next_upstream_tries() const noexcept { return next_upstream_tries_; }
  engine::lb::Inputs inputs() const noexcept { return {hash_key_, client_}; }

  // The request may go out again after it may have reached an upstream: its method is
  // idempotent, or `proxy_next_upstream non_idempotent` allows it.
  bool resendable() const noexcept { return resendable_; }

  // The tries of a request with `method` over the group, counted from `now_ms`; only once
  // resolved.
  engine::upstream::Attempts attempts(std::string_view method, std::uint64_t now_ms) const;
  // The balancing state of a pick among the group's endpoints: this serving thread's for a
  // configured group, `own` for one made for the request. Borrowed for a synchronous pick only.
  engine::lb::Selector& selector(engine::lb::Selector& own) const;
  // The same with `own` made on first need, for a holder that keeps it off its own storage.
  engine::lb::Selector& selector(std::unique_ptr<engine::lb::Selector>& own) const;

  // A copy for work that outlives the request: it owns the TLS settings, the hash key and any
  // group made for the request, and borrows only from the generation's routing snapshot, which
  // the work must keep alive. One allocation; made only for a background refresh.
  Destination kept() const;

 private:
  Destination() = default;

  friend kiv::Expected<Destination, DestinationFailure> find_destination(
      const Routing& routing, const engine::phases::Action::Proxy& action, std::string_view method,
      std::uint64_t client_body_timeout_secs);
  friend http::Task<kiv::Expected<void, DestinationFailure>> resolve_destination(
      Destination& destination, const RuntimeState& runtime);

  // What a kept copy owns of what the request's destination borrows from the action; on the
  // heap, so that the views into it survive moves.
  struct Kept {
    std::optional<ir::UpstreamTls> tls;
    std::string hash_key;
  };

  // A configured group, borrowed from the routing snapshot; or the one made for the request.
  const ir::Upstream* group_ = nullptr;
  const UpstreamState* state_ = nullptr;
  std::optional<OneOffGroup> one_off_;
  // The host still to resolve, borrowed from the action until resolve_destination.
  const engine::phases::proxy_target::Dynamic* pending_ = nullptr;

  const ir::UpstreamTls* tls_ = nullptr;
  // Toward a configured group: this thread's interned identity.
  const TlsIdentity* tls_identity_ = nullptr;
  // Toward a group made for this request alone, whose name the request brought: its own copy,
  // never interned (nor pooled: such a group keeps no idle connections).
  std::optional<TlsIdentity> own_identity_;
  ProxyTimeouts timeouts_;
  ir::NextUpstream conditions_;
  std::uint64_t next_upstream_timeout_ms_ = 0;
  std::uint32_t next_upstream_tries_ = 0;
  std::string_view hash_key_;
  std::optional<common::IpAddr> client_;
  bool resendable_ = true;
  std::shared_ptr<const Kept> kept_;
};

// The balancing state of the configured group whose state has slot number `slot`, on this
// serving thread. Borrowed only for a synchronous pick, never across a wait.
engine::lb::Selector& thread_selector(std::uint64_t slot);

// The destination of `action` for a request with `method`. A configured group is found at
// once: by reference, or by the rendered host of a target named at request time; an unknown
// reference fails with 500 and no log line. Any other host is left to resolve_destination
// (resolved() is false). `client_body_timeout_secs` bounds each wait for the client's body.
kiv::Expected<Destination, DestinationFailure> find_destination(
    const Routing& routing, const engine::phases::Action::Proxy& action, std::string_view method,
    std::uint64_t client_body_timeout_secs);

// Resolves the host of an unresolved `destination` through the run-time resolver of its
// location into a group made for this request alone. The failure carries the status and the
// resolver's message. Borrows its arguments, and the action `destination` was made from, until
// it completes.
http::Task<kiv::Expected<void, DestinationFailure>> resolve_destination(
    Destination& destination, const RuntimeState& runtime);

}  // namespace kiv::proxy::upstream
