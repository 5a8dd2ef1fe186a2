#include "kiv/proxy/upstream/destination.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cassert>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kiv/engine/retry.hpp"

namespace kiv::proxy::upstream {

using server::Routing;
using server::RuntimeState;

kiv::Expected<Destination, DestinationFailure> find_destination(
    const Routing& routing, const engine::phases::Action::Proxy& action, std::string_view method,
    std::uint64_t client_body_timeout_secs) {
  Destination d;
  if (const auto* configured =
          std::get_if<engine::phases::proxy_target::Upstream>(&action.destination.target)) {
    const Routing::Group found = routing.upstream_at(configured->upstream);
    if (found.group == nullptr || found.state == nullptr) {
      return std::unexpected(DestinationFailure{500, {}});
    }
    d.group_ = found.group;
    d.state_ = found.state;
  } else {
    // A host that names a configured group is that group, with its balancing, health and idle
    // connections; any other is resolved at run time.
    const auto& dynamic =
        std::get<engine::phases::proxy_target::Dynamic>(action.destination.target);
    const Routing::Group named = routing.upstream_named(dynamic.host);
    if (named.group != nullptr) {
      if (named.state == nullptr) return std::unexpected(DestinationFailure{500, {}});
      d.group_ = named.group;
      d.state_ = named.state;
    } else {
      d.pending_ = &dynamic;
    }
  }

  const ir::Limits& limits = action.limits;
  d.timeouts_ = ProxyTimeouts{
      UpstreamTimeout(limits.connect_timeout_secs), UpstreamTimeout(limits.send_timeout_secs),
      UpstreamTimeout(limits.read_timeout_secs), UpstreamTimeout(client_body_timeout_secs)};
  d.conditions_ = limits.next_upstream;
  d.next_upstream_timeout_ms_ = limits.next_upstream_timeout_ms;
  d.next_upstream_tries_ = limits.next_upstream_tries;
  if (action.destination.hash_key) d.hash_key_ = *action.destination.hash_key;
  d.client_ = action.destination.client;
  d.resendable_ =
      limits.next_upstream.non_idempotent || engine::retry::method_is_idempotent(method);
  if (action.destination.tls != nullptr) {
    d.tls_ = action.destination.tls;
    if (d.group_ != nullptr) d.tls_identity_ = &interned_identity(*d.tls_, d.group_->name);
  }
  return d;
}

http::Task<kiv::Expected<void, DestinationFailure>> resolve_destination(
    Destination& destination, const RuntimeState& runtime) {
  assert(destination.pending_ != nullptr);
  const engine::phases::proxy_target::Dynamic& dynamic = *destination.pending_;
  auto resolved =
      co_await resolve_dynamic(runtime, dynamic.host, dynamic.resolver, dynamic.default_port);
  if (!resolved) {
    co_return std::unexpected(
        DestinationFailure{resolved.error().status, std::move(resolved.error().message)});
  }
  destination.pending_ = nullptr;
  destination.one_off_.emplace(std::move(*resolved));
  if (destination.tls_ != nullptr) {
    destination.own_identity_ =
        TlsIdentity::of(*destination.tls_, destination.one_off_->group.name);
  }
  co_return kiv::Expected<void, DestinationFailure>();
}

engine::upstream::Attempts Destination::attempts(std::string_view method,
                                                 std::uint64_t now_ms) const {
  return engine::upstream::Attempts(group().policy, state().health, conditions_,
                                    next_upstream_timeout_ms_, next_upstream_tries_, method,
                                    now_ms);
}

engine::lb::Selector& Destination::selector(engine::lb::Selector& own) const {
  return one_off() ? own : thread_selector(state().slot);
}

engine::lb::Selector& Destination::selector(std::unique_ptr<engine::lb::Selector>& own) const {
  if (!one_off()) return thread_selector(state().slot);
  if (!own) own = std::make_unique<engine::lb::Selector>();
  return *own;
}

// The thread ends with its generation, so the map holds at most the generation's groups; a
// group made for one request balances with a state of its own and never comes here.
engine::lb::Selector& thread_selector(std::uint64_t slot) {
  thread_local std::unordered_map<std::uint64_t, engine::lb::Selector> selectors;
  return selectors[slot];
}

Destination Destination::kept() const {
  assert(resolved());
  Destination copy;
  copy.group_ = group_;
  copy.state_ = state_;
  copy.one_off_ = one_off_;
  copy.tls_identity_ = tls_identity_;
  copy.own_identity_ = own_identity_;
  copy.timeouts_ = timeouts_;
  copy.conditions_ = conditions_;
  copy.next_upstream_timeout_ms_ = next_upstream_timeout_ms_;
  copy.next_upstream_tries_ = next_upstream_tries_;
  copy.client_ = client_;
  copy.resendable_ = resendable_;
  auto kept = std::make_shared<Kept>();
  if (tls_ != nullptr) kept->tls = *tls_;
  kept->hash_key.assign(hash_key_);
  copy.tls_ = kept->tls ? &*kept->tls : nullptr;
  copy.hash_key_ = kept->hash_key;
  copy.kept_ = std::move(kept);
  return copy;
}

}  // namespace kiv::proxy::upstream
