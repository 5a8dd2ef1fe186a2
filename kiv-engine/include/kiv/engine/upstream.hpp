#pragma once

// The tries of one proxied request.
//
// Lifecycle: upstream proxying creates one `Attempts` per proxied request, on the request's
// task. It asks `next` for an endpoint (passing its thread's `Selector` for the group),
// performs the try, reports the outcome with `record`, and goes on while `record` says the
// request may move on and `next` gives an endpoint. The `Attempts` shares ownership of the
// endpoint set the request started with, so the set and its counters stay valid while the
// request runs. While a try is out, the chosen endpoint counts it as in flight; `record`, the
// next pick or the end of the `Attempts` releases that mark.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/health.hpp"
#include "kiv/engine/lb.hpp"
#include "kiv/engine/retry.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::engine::upstream {

// The endpoint a try goes to.
struct Chosen {
  common::SocketAddr addr;
  std::uint32_t index = 0;  // member index
  health::EndpointId id;
  friend bool operator==(const Chosen&, const Chosen&) = default;
};

// Fills `out` for one pick: per member, whether it may take the try (not down, not ejected
// unless too many are, not tried yet) and its tries in flight. When fewer than half the
// members (rounded up) are free of ejection, ejection is ignored: a group in that state
// spreads the load over everything that is up rather than crushing the few survivors.
void fill_targets(const health::EndpointSet& set, const retry::TriedSet& tried,
                  std::uint64_t now_ms, lb::TargetSet& out);

class Attempts {
 public:
  // `timeout_ms` and `max_tries` are the location's next-upstream limits (0: no limit);
  // `method` is the request method, which decides whether a sent request may be sent again.
  Attempts(const ir::LbPolicy& policy, const health::UpstreamHealth& health,
           const ir::NextUpstream& conditions, std::uint64_t timeout_ms, std::uint32_t max_tries,
           std::string_view method, std::uint64_t now_ms);
  Attempts(Attempts&& other) noexcept;
  Attempts& operator=(Attempts&& other) noexcept;
  Attempts(const Attempts&) = delete;
  Attempts& operator=(const Attempts&) = delete;
  ~Attempts();

  // The endpoint of the next try; nothing when the limits are spent or no member may take it.
  std::optional<Chosen> next(lb::Selector& selector, std::uint64_t now_ms,
                             const lb::Inputs& inputs);

  // Reports how the try on member `index` ended: updates the endpoint's health, releases the
  // request's in-flight mark, and says whether the request may move on to another endpoint.
  bool record(std::uint32_t index, const retry::TryOutcome& outcome, std::uint64_t now_ms);

  std::uint32_t count() const noexcept { return count_; }
  const retry::RetryBudget& budget() const noexcept { return budget_; }
  const retry::TriedSet& tried() const noexcept { return tried_; }
  lb::Method method() const noexcept { return method_; }
  bool idempotent() const noexcept { return idempotent_; }

 private:
  void release_outstanding() noexcept;

  std::optional<std::uint32_t> outstanding_;  // member whose in-flight mark this request holds
  std::shared_ptr<const health::EndpointSet> set_;
  retry::RetryBudget budget_;
  retry::TriedSet tried_;
  ir::NextUpstream conditions_;
  std::uint32_t count_ = 0;  // tries handed out
  bool idempotent_ = true;
  lb::Method method_ = lb::Method::RoundRobin;
};

}  // namespace kiv::engine::upstream
