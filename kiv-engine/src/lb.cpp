/*
 * Chooses which member of an upstream takes the next try. A choice first brings the cached view in
 * LbState up to date with the target set: the tier in use, its eligible members and their weight
 * sums. The method's picker then works from that view and also advances the running weights or the
 * random state kept there. Hashing falls back to round robin when it has no input or keeps landing
 * on excluded members. An empty result means that no member can take the try. Nothing here locks,
 * so one LbState must not be used by two threads at once.
 */
#include "kiv/engine/lb.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "kiv/common/overloaded.hpp"
#include "kiv/engine/siphash.hpp"

namespace kiv::engine::lb {
namespace {

constexpr std::uint64_t RNG_SEED = 0x9e3779b97f4a7c15ULL;
constexpr int HASH_ROUNDS = 20;

// Smooth weighted round robin over the eligible members of positive weight for which
// `candidate` holds: each grows by its weight, the largest wins (the earliest on ties) and
// gives back `total`.
template <class Candidate>
std::optional<std::uint32_t> smooth_pick(LbState& state, const TargetSet& set, std::uint64_t total,
                                         Candidate candidate) {
  // Weights 2 and 1 with total 3 start at 0, 0. They grow to 2, 1 and the first wins, leaving -1,
  // 1; then 1, 2 and the second wins, leaving 1, -1; then 3, 0 and the first wins, back to 0, 0.
  // `total` must be the weight sum of the candidates, or the running values drift.
  std::optional<std::uint32_t> best;
  for (const std::uint32_t index : state.eligible) {
    const std::uint32_t weight = set.targets[index].weight;
    if (weight == 0 || !candidate(index)) continue;
    state.current[index] += weight;
    if (!best || state.current[index] > state.current[*best]) best = index;
  }
  if (best) state.current[*best] -= static_cast<std::int64_t>(total);
  return best;
}

std::optional<std::uint32_t> round_robin(LbState& state, const TargetSet& set) {
  if (state.eligible_weight == 0) return std::nullopt;
  return smooth_pick(state, set, state.eligible_weight, [](std::uint32_t) { return true; });
}

// Finds the lowest in-flight count, then lets smooth round robin share the tries among the members
// tied at it. With counts 2, 1, 1 and weights 1, 3, 1, the last two tie and `tied_weight` is 4.
std::optional<std::uint32_t> least_connections(LbState& state, const TargetSet& set) {
  // Members of weight 0 never take a try, so their (idle) counts must not set the minimum:
  // otherwise an idle weight-0 member would leave no candidate whenever the others are busy.
  std::uint32_t fewest = std::numeric_limits<std::uint32_t>::max();
  bool any = false;
  for (const std::uint32_t index : state.eligible) {
    if (set.targets[index].weight == 0) continue;
    fewest = std::min(fewest, set.in_flight[index]);
    any = true;
  }
  if (!any) return std::nullopt;
  std::uint64_t tied_weight = 0;
  for (const std::uint32_t index : state.eligible) {
    if (set.in_flight[index] == fewest) tied_weight += set.targets[index].weight;
  }
  return smooth_pick(state, set, tied_weight,
                     [&](std::uint32_t index) { return set.in_flight[index] == fewest; });
}

std::uint64_t next_random(std::uint64_t& rng) noexcept {
  // A state of zero would stay zero through every shift and xor, so it is replaced by the seed. A
  // nonzero state never becomes zero.
  std::uint64_t x = rng == 0 ? RNG_SEED : rng;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rng = x;
  return x;
}

// Needs a positive `eligible_weight`, since it is the divisor; weighted_random() checks this. With
// weights 2, 0, 3, a remainder of 0 or 1 picks the first member and 2 to 4 the third.
std::uint32_t weighted_draw(LbState& state, const TargetSet& set) {
  const std::uint64_t r = next_random(state.rng) % state.eligible_weight;
  std::uint64_t sum = 0;
  for (const std::uint32_t index : state.eligible) {
    const std::uint32_t weight = set.targets[index].weight;
    if (weight == 0) continue;
    sum += weight;
    if (sum > r) return index;
  }
  return state.eligible.back();
}

std::optional<std::uint32_t> weighted_random(LbState& state, const TargetSet& set, bool two) {
  if (state.eligible_weight == 0) return std::nullopt;
  std::uint32_t pick = weighted_draw(state, set);
  // Both draws may give the same member, which then stands. On equal counts the first draw is
  // kept.
  if (two) {
    const std::uint32_t second = weighted_draw(state, set);
    if (set.in_flight[second] < set.in_flight[pick]) pick = second;
  }
  return pick;
}

// Maps the hash onto the tier's weight line; a point that lands on an excluded member is
// hashed again, and after enough misses round robin decides.
std::optional<std::uint32_t> hash_pick(std::uint64_t hash, LbState& state, const TargetSet& set) {
  // The tier weight includes excluded members, so excluding one moves only the hashes that land on
  // it; the others keep their member.
  if (state.tier_weight == 0) return std::nullopt;
  for (int round = 0; round < HASH_ROUNDS; ++round) {
    auto point = static_cast<std::int64_t>(hash % state.tier_weight);
    std::optional<std::uint32_t> candidate;
    for (const Target& target : set.targets) {
      if (target.backup != state.backups_promoted || target.weight == 0) continue;
      // With weights 2 and 3, hash 13 gives point 13 % 5 = 3. Subtracting 2 leaves 1, subtracting
      // 3 leaves -2, so the second member owns it.
      point -= target.weight;
      if (point < 0) {
        candidate = target.index;
        break;
      }
    }
    if (!candidate) break;
    if (!set.targets[*candidate].excluded) return candidate;
    // The product wraps at 64 bits. The step is fixed, so the same hash walks through the same
    // members each time.
    hash = hash * 1103515245ULL + 12345ULL;
  }
  return round_robin(state, set);
}

}  // namespace

Method policy_of(const ir::LbPolicy& policy) noexcept {
  return std::visit(overloaded{
                        [](const ir::lb_policy::RoundRobin&) { return Method::RoundRobin; },
                        [](const ir::lb_policy::LeastConn&) { return Method::LeastConn; },
                        [](const ir::lb_policy::IpHash&) { return Method::IpHash; },
                        [](const ir::lb_policy::Hash&) { return Method::Hash; },
                        [](const ir::lb_policy::Random& random) {
                          return random.two ? Method::RandomTwo : Method::Random;
                        },
                    },
                    policy);
}

// Rebuilds the cached view unless key, member count and exclusion flags all match the last call. A
// change of weight or backup flag alone goes unnoticed here, so it must come with a new key.
void LbState::sync(std::uint64_t key, const TargetSet& set) {
  const std::size_t count = set.targets.size();
  if (synced && synced->first == key && synced->second == count &&
      std::equal(set.targets.begin(), set.targets.end(), synced_excluded.begin(),
                 [](const Target& target, std::uint8_t was) { return target.excluded == was; })) {
    return;
  }
  // Backups take over only when every ordinary member is excluded. The two tiers are never mixed.
  backups_promoted = std::none_of(set.targets.begin(), set.targets.end(),
                                  [](const Target& t) { return !t.excluded && !t.backup; });
  eligible.clear();
  eligible_weight = 0;
  tier_weight = 0;
  synced_excluded.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Target& target = set.targets[i];
    synced_excluded[i] = target.excluded;
    if (target.backup != backups_promoted) continue;
    tier_weight += target.weight;
    if (target.excluded) continue;
    // The pickers use this value to index `targets`, `current` and `in_flight`, so a target's
    // `index` must equal its position.
    eligible.push_back(target.index);
    eligible_weight += target.weight;
  }
  // The running weights survive a change of exclusions, so the rotation goes on from where it was.
  // They restart at zero only when the member count changes.
  if (current.size() != count) current.assign(count, 0);
  synced = std::pair{key, count};
}

std::optional<std::uint32_t> select(Method method, const TargetSet& set, LbState& state,
                                    std::uint64_t key, const Inputs& inputs) {
  // Must run before any picker, as they all read the lists and sums it fills.
  state.sync(key, set);
  switch (method) {
    case Method::Random:
      return weighted_random(state, set, false);
    case Method::RandomTwo:
      return weighted_random(state, set, true);
    case Method::RoundRobin:
      return round_robin(state, set);
    case Method::LeastConn:
      return least_connections(state, set);
    case Method::IpHash:
      if (!inputs.client) return round_robin(state, set);
      return hash_pick(client_hash(*inputs.client), state, set);
    case Method::Hash:
      // Without this, all requests with an empty key would hash to the same member.
      if (inputs.hash_key.empty()) return round_robin(state, set);
      return hash_pick(key_hash(inputs.hash_key), state, set);
  }
  return std::nullopt;
}

std::uint64_t client_hash(const common::IpAddr& client) noexcept {
  // 16 key bytes, preceded by their length as a little-endian 64-bit number.
  std::array<std::uint8_t, 24> input{16};
  const auto& bytes = client.bytes();
  // An IPv4 client counts by its first three bytes, so clients that differ only in the last one
  // share a hash. The unused key bytes stay zero.
  const std::size_t significant = client.is_v4() ? 3 : 16;
  std::copy_n(bytes.begin(), significant, input.begin() + 8);
  siphash::Sip13 hasher;
  hasher.write(input);
  return hasher.finish();
}

std::uint64_t key_hash(std::string_view key) noexcept {
  siphash::Sip13 hasher;
  hasher.write(key);
  // The extra byte is part of the hashed input; dropping it would move keys to other members.
  hasher.write_u8(0xff);
  return hasher.finish();
}

}  // namespace kiv::engine::lb
