#pragma once

// Balancing: which member of an upstream group a try goes to.
//
// The state here belongs to one serving thread and is never shared, so it needs no locks:
// upstream proxying keeps one `Selector` per upstream group in a thread-local table and hands
// it to `Attempts::next` for every try on that thread. Each pick rebuilds the thread's
// `TargetSet` from the shared health in place, and reuses the buffers of its `LbState`s, so
// picking allocates nothing once the buffers have grown to the group's size.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/ir/upstream.hpp"

namespace kiv::engine::lb {

// The balancing methods, with their codes.
enum class Method : std::uint8_t {
  Random = 0,      // weighted random
  RandomTwo = 1,   // weighted random, the less busy of two draws
  RoundRobin = 2,  // smooth weighted round robin
  LeastConn = 3,   // fewest tries in flight, round robin among equals
  IpHash = 4,      // hash of the client address
  Hash = 5,        // hash of the rendered key
};

Method policy_of(const ir::LbPolicy& policy) noexcept;

// One member as one pick sees it.
struct Target {
  std::uint32_t index = 0;  // member index
  std::uint32_t weight = 0;
  bool excluded = false;  // down, ejected or already tried by this request
  bool backup = false;
};

// The targets of one pick, one per member in member order, with each member's tries in flight.
struct TargetSet {
  std::vector<Target> targets;
  std::vector<std::uint32_t> in_flight;
};

// What a request brings to the methods that hash.
struct Inputs {
  std::string_view hash_key{};             // the rendered `hash` key; may be empty
  std::optional<common::IpAddr> client{};  // the client address, when known
};

// The running state of one method over one group. It is rebuilt from the targets when they
// change; the running round-robin weights carry over a rebuild, so the interleaving goes on
// where it stood.
struct LbState {
  // The key and target count the state was built for.
  std::optional<std::pair<std::uint64_t, std::size_t>> synced;
  std::vector<std::int64_t> current;    // running weight per member
  std::vector<std::uint32_t> eligible;  // member indexes in the chosen tier, not excluded
  std::uint64_t eligible_weight = 0;
  std::uint64_t tier_weight = 0;  // all targets of the chosen tier, excluded ones included
  std::uint64_t rng = 0;          // xorshift64 state; 0 is unseeded
  bool backups_promoted = false;  // the chosen tier: backups, because no primary is available
  // The exclusions the state was built from. A thread whose clock reading lags another's can
  // see a generation that already reflects an ejection's end while still computing the member
  // as ejected; comparing the exclusions themselves keeps such a state from outliving them.
  std::vector<std::uint8_t> synced_excluded;

  // Rebuilds the eligible list and the weights unless the state already stands for `key`
  // and exactly these exclusions.
  void sync(std::uint64_t key, const TargetSet& targets);
};

// A serving thread's balancing state for one group: the state of first tries (rebuilt when
// the group's health changes), the state of retries (rebuilt for every retry), and the
// reused target buffers.
struct Selector {
  LbState first;
  LbState retry;
  TargetSet targets;
  std::uint64_t retry_epoch = 0;  // wraps
  std::uint64_t pool_serial = 0;  // the health pool the states were built for
};

// Syncs `state` with `key` and picks a member index; nothing when no target can take the try.
std::optional<std::uint32_t> select(Method method, const TargetSet& targets, LbState& state,
                                    std::uint64_t key, const Inputs& inputs);

// The 64-bit hashes behind ip_hash and hash: SipHash-1-3 with zero keys. A client's IPv4
// address is hashed by its first three octets, so a /24 network shares one endpoint.
std::uint64_t client_hash(const common::IpAddr& client) noexcept;
std::uint64_t key_hash(std::string_view key) noexcept;

}  // namespace kiv::engine::lb
