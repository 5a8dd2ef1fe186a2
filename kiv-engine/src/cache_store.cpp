#include "kiv/engine/cache_store.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>
#include <utility>

#include "kiv/common/checked.hpp"
#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"
#include "kiv/engine/siphash.hpp"

namespace kiv::engine::cache_store {
namespace {

using cache::CachePolicy;
using cache::CacheStatus;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t HEADER_OVERHEAD = 48;    // per stored header
constexpr std::uint64_t RESPONSE_OVERHEAD = 48;  // per stored answer
constexpr std::uint64_t KEY_OVERHEAD = 176;      // per key, for both of its copies
constexpr std::uint64_t MAX_WAIT_MS = 5;         // longest sleep between looks at a lock

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  return common::checked_add(a, b).value_or(U64_MAX);
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  return common::checked_mul(a, b).value_or(U64_MAX);
}

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

std::uint32_t sat_inc(std::uint32_t n) noexcept {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// Another thread's earlier clock reading counts as no time passed.
std::uint64_t elapsed(std::uint64_t now_ms, std::uint64_t since_ms) noexcept {
  return sat_sub(now_ms, since_ms);
}

std::uint64_t expiry(std::uint64_t now_ms, std::uint64_t ttl_secs) noexcept {
  return sat_add(now_ms, sat_mul(ttl_secs, 1000));
}

std::uint64_t heap_bytes_of(const HeaderList& headers, const std::string& body) noexcept {
  std::uint64_t bytes = body.size();
  for (const auto& [name, value] : headers) {
    bytes = sat_add(bytes, sat_add(name.size() + value.size(), HEADER_OVERHEAD));
  }
  return bytes;
}

// Keys come from requests, so the map is hashed with a key of its own: nobody outside can
// aim many keys at one bucket.
struct KeyHash {
  using is_transparent = void;
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::size_t operator()(std::string_view key) const noexcept {
    return static_cast<std::size_t>(siphash::sip13(key, k0, k1));
  }
};

struct Entry {
  std::optional<std::uint64_t> lock_ms;            // when the fill lock was taken; absent: no lock
  std::shared_ptr<const StoredResponse> response;  // null: a placeholder
  std::uint64_t fresh_until_ms = 0;                // fresh while now < fresh_until_ms
  std::uint64_t bytes = 0;                         // counted against the byte limit
  std::uint64_t tick = 0;                          // position in the recency order
  std::uint64_t last_used_ms = 0;
  std::uint32_t uses = 0;        // lookups of the key, saturating
  std::uint32_t refreshing = 0;  // refreshes in progress, saturating

  // A held entry is never dropped: a fill or a refresh will come back to it.
  bool held() const noexcept { return lock_ms.has_value() || refreshing > 0; }
};

}  // namespace

const std::shared_ptr<const std::string>& empty_body() {
  // Made on first use: answers may be built while other translation units initialise.
  static const auto body = std::make_shared<const std::string>();
  return body;
}

std::uint64_t StoredResponse::heap_bytes() const noexcept {
  return heap_bytes_of(headers, body ? *body : *empty_body());
}

std::optional<std::string_view> StoredResponse::header(std::string_view name) const noexcept {
  for (const auto& [field, value] : headers) {
    if (common::iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<Validators> Validators::from(const StoredResponse& response) {
  Validators out;
  if (const auto value = response.header("last-modified")) out.last_modified.emplace(*value);
  if (const auto value = response.header("etag")) out.etag.emplace(*value);
  if (!out.last_modified && !out.etag) return std::nullopt;
  return out;
}

Limits Limits::from_zone(std::uint64_t keys_bytes, std::optional<std::uint64_t> max_size,
                         std::uint64_t inactive_secs) noexcept {
  constexpr std::uint64_t LOWEST = 65536;
  constexpr std::uint64_t HIGHEST = 268435456;
  const std::uint64_t max = max_size.value_or(67108864);
  Limits limits;
  limits.max_bytes = std::clamp(max, LOWEST, HIGHEST);
  limits.max_entry_bytes = std::max(limits.max_bytes / 8, LOWEST);
  limits.max_entries = std::max<std::uint64_t>(keys_bytes / 128, 16);
  limits.inactive_ms = sat_mul(inactive_secs, 1000);
  limits.clamped = max > HIGHEST;
  return limits;
}

std::uint64_t key_overhead(std::string_view key) noexcept {
  return sat_add(sat_mul(key.size(), 2), KEY_OVERHEAD);
}

// Everything behind the store's lock.
//
// The recency order holds only the entries that may be dropped (those no fill or refresh
// holds), by tick; a held entry joins it again, at its tick, when it is released. Eviction
// therefore takes the first entry of the order, and the bytes in the order tell at once
// whether dropping entries can make enough room.
struct CacheStore::Inner {
  using Map = std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>>;
  using Slot = Map::value_type;  // stays at its address until erased

  explicit Inner(KeyHash hash) : map(0, hash) {}

  Map map;
  std::map<std::uint64_t, Slot*> lru;  // the entries that may be dropped, oldest tick first
  std::uint64_t total_bytes = 0;       // of all entries
  std::uint64_t lru_bytes = 0;         // of the entries in `lru`
  std::uint64_t tick = 0;              // the last tick handed out

  std::uint64_t next_tick() noexcept { return ++tick; }

  // Around every change of an entry's hold, size or tick, so that `lru` and `lru_bytes`
  // follow it.
  void unlink(Slot& slot) {
    if (slot.second.held()) return;
    lru.erase(slot.second.tick);
    lru_bytes = sat_sub(lru_bytes, slot.second.bytes);
  }
  void link(Slot& slot) {
    if (slot.second.held()) return;
    lru.emplace(slot.second.tick, &slot);
    lru_bytes += slot.second.bytes;
  }

  // Marks a use: the entry becomes the most recently used. Moves its recency node rather than
  // making a new one, so a hit allocates nothing.
  void touch(Slot& slot, std::uint64_t now_ms) {
    const std::uint64_t tick_now = next_tick();
    Entry& entry = slot.second;
    if (!entry.held()) {
      auto node = lru.extract(entry.tick);
      node.key() = tick_now;
      lru.insert(std::move(node));
    }
    entry.tick = tick_now;
    entry.last_used_ms = now_ms;
  }

  void bump_uses(Slot& slot, std::uint64_t now_ms) {
    slot.second.uses = sat_inc(slot.second.uses);
    touch(slot, now_ms);
  }

  void remove(Map::iterator it) {
    unlink(*it);
    total_bytes = sat_sub(total_bytes, it->second.bytes);
    map.erase(it);
  }

  // Drops least recently used entries, never `keep` nor a held one, until `extra_entries`
  // more entries and `bytes_after` counted bytes in all (the bytes the store will hold once
  // the caller's change is made, before any drop) fit the limits. Drops nothing and answers
  // false when even dropping every candidate would not make them fit.
  bool make_room(const Limits& limits, std::uint64_t extra_entries, std::uint64_t bytes_after,
                 const Slot* keep) {
    std::uint64_t spare_entries = lru.size();
    std::uint64_t spare_bytes = lru_bytes;
    if (keep != nullptr && !keep->second.held()) {
      spare_entries -= 1;
      spare_bytes = sat_sub(spare_bytes, keep->second.bytes);
    }
    std::uint64_t entries_after = map.size() + extra_entries;
    if (sat_sub(entries_after, spare_entries) > limits.max_entries) return false;
    if (sat_sub(bytes_after, spare_bytes) > limits.max_bytes) return false;
    while (entries_after > limits.max_entries || bytes_after > limits.max_bytes) {
      auto victim = lru.begin();
      if (victim->second == keep) ++victim;
      entries_after -= 1;
      bytes_after = sat_sub(bytes_after, victim->second->second.bytes);
      remove(map.find(victim->second->first));
    }
    return true;
  }

  Lookup open(std::string_view key, std::uint64_t now_ms, const CachePolicy& policy,
              std::uint64_t waited_ms, const Limits& limits);
  Serve finish(const Ticket& ticket, FillOutcome outcome, const CachePolicy& policy,
               std::uint64_t now_ms, const Limits& limits);
  void store(std::string_view key, FillOutcome::Response& response, const CachePolicy& policy,
             std::uint64_t now_ms, const Limits& limits, Map::iterator it);
  void release(const Ticket& ticket, Map::iterator it);
};

Ticket::Ticket(Ticket&& other) noexcept
    : store_(std::move(other.store_)),
      key_(std::move(other.key_)),
      validators_(std::move(other.validators_)),
      stale_(std::move(other.stale_)),
      holds_lock_(other.holds_lock_),
      holds_refresh_(other.holds_refresh_),
      may_store_(other.may_store_),
      status_(other.status_) {
  other.store_.reset();
}

Ticket& Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    abandon();
    store_ = std::move(other.store_);
    other.store_.reset();
    key_ = std::move(other.key_);
    validators_ = std::move(other.validators_);
    stale_ = std::move(other.stale_);
    holds_lock_ = other.holds_lock_;
    holds_refresh_ = other.holds_refresh_;
    may_store_ = other.may_store_;
    status_ = other.status_;
  }
  return *this;
}

Ticket::~Ticket() { abandon(); }

void Ticket::abandon() noexcept {
  if (!holds_lock_ && !holds_refresh_) return;
  if (const std::shared_ptr<CacheStore> store = store_.lock()) store->abandon(*this);
  store_.reset();
}

Lookup CacheStore::Inner::open(std::string_view key, std::uint64_t now_ms,
                               const CachePolicy& policy, std::uint64_t waited_ms,
                               const Limits& limits) {
  const auto fill = [&](bool holds_lock, bool may_store) {
    Ticket ticket;
    ticket.key_.assign(key);
    ticket.holds_lock_ = holds_lock;
    ticket.may_store_ = may_store;
    return Lookup{Lookup::Fill{std::move(ticket)}};
  };

  auto it = map.find(key);
  // Idle keys are dropped lazily, when they are asked for again.
  if (it != map.end() && limits.inactive_ms != 0 && !it->second.held() &&
      elapsed(now_ms, it->second.last_used_ms) >= limits.inactive_ms) {
    remove(it);
    it = map.end();
  }

  if (it == map.end()) {
    // A placeholder counts uses and carries the fill lock. When held entries leave no room
    // for it, the request goes upstream without one: unlocked, and stored only if there is
    // room by then.
    const std::uint64_t bytes = key_overhead(key);
    if (!make_room(limits, 1, sat_add(total_bytes, bytes), nullptr)) return fill(false, true);
    Entry entry;
    if (policy.lock) entry.lock_ms = now_ms;
    entry.bytes = bytes;
    entry.tick = next_tick();
    entry.last_used_ms = now_ms;
    entry.uses = 1;
    Slot& slot = *map.try_emplace(std::string(key), std::move(entry)).first;
    total_bytes = sat_add(total_bytes, bytes);
    link(slot);
    return fill(policy.lock, true);
  }

  Slot& slot = *it;
  Entry& entry = slot.second;
  if (entry.response) {
    if (now_ms < entry.fresh_until_ms) {
      touch(slot, now_ms);
      return Lookup{Lookup::Hit{entry.response}};
    }
    if (entry.refreshing > 0 && policy.use_stale.updating) {
      touch(slot, now_ms);
      return Lookup{Lookup::Stale{entry.response, CacheStatus::Updating}};
    }
    // This request refreshes the expired answer; the answer stays meanwhile.
    const bool first_refresh = entry.refreshing == 0;
    unlink(slot);
    entry.uses = sat_inc(entry.uses);
    entry.refreshing = sat_inc(entry.refreshing);
    link(slot);
    touch(slot, now_ms);
    Ticket ticket;
    ticket.key_.assign(key);
    if (policy.revalidate) ticket.validators_ = Validators::from(*entry.response);
    ticket.stale_ = entry.response;
    ticket.holds_refresh_ = true;
    ticket.status_ = CacheStatus::Expired;
    if (first_refresh && policy.background_update && policy.use_stale.updating) {
      return Lookup{Lookup::Background{std::move(ticket), entry.response, CacheStatus::Stale}};
    }
    return Lookup{Lookup::Fill{std::move(ticket)}};
  }

  if (!entry.lock_ms) {
    bump_uses(slot, now_ms);
    return fill(false, true);
  }
  if (waited_ms >= policy.lock_timeout_ms) {
    // Waited long enough: ask the upstream too, but leave the storing to the lock's holder.
    bump_uses(slot, now_ms);
    return fill(false, false);
  }
  if (elapsed(now_ms, *entry.lock_ms) >= policy.lock_age_ms) {
    // The holder has taken too long (or went away): this request fills instead.
    entry.lock_ms = now_ms;
    bump_uses(slot, now_ms);
    return fill(true, true);
  }
  return Lookup{
      Lookup::Wait{std::clamp<std::uint64_t>(policy.lock_timeout_ms - waited_ms, 1, MAX_WAIT_MS)}};
}

void CacheStore::Inner::release(const Ticket& ticket, Map::iterator it) {
  Entry& entry = it->second;
  unlink(*it);
  if (ticket.holds_lock_) entry.lock_ms.reset();
  if (ticket.holds_refresh_ && entry.refreshing > 0) entry.refreshing -= 1;
  link(*it);
}

Serve CacheStore::Inner::finish(const Ticket& ticket, FillOutcome outcome,
                                const CachePolicy& policy, std::uint64_t now_ms,
                                const Limits& limits) {
  // A held entry is never dropped, so the key still has the entry this ticket holds.
  auto it = map.find(ticket.key_);
  if (it != map.end()) {
    release(ticket, it);
    it->second.last_used_ms = now_ms;
  }
  const auto stale = [&]() {
    if (it != map.end()) touch(*it, now_ms);
    return Serve{Serve::Stale{ticket.stale_}};
  };
  const Serve pass{Serve::Pass{ticket.status_}};

  return std::visit(
      overloaded{
          [&](FillOutcome::Response& response) -> Serve {
            if (ticket.stale_ && std::ranges::find(policy.use_stale.codes, response.status) !=
                                     policy.use_stale.codes.end()) {
              return stale();
            }
            if (response.ttl_secs && ticket.may_store_) {
              store(ticket.key_, response, policy, now_ms, limits, it);
            }
            return pass;
          },
          [&](FillOutcome::NotModified& not_modified) -> Serve {
            if (it != map.end() && it->second.response) {
              it->second.fresh_until_ms = expiry(now_ms, not_modified.ttl_secs);
              touch(*it, now_ms);
              return Serve{Serve::Revalidated{it->second.response}};
            }
            if (ticket.stale_) return Serve{Serve::Revalidated{ticket.stale_}};
            return pass;
          },
          [&](FillOutcome::Failed& failed) -> Serve {
            if (ticket.stale_ && cache::use_stale_permits(policy.use_stale, failed.cause)) {
              return stale();
            }
            return pass;
          },
      },
      outcome.kind);
}

void CacheStore::Inner::store(std::string_view key, FillOutcome::Response& response,
                              const CachePolicy& policy, std::uint64_t now_ms, const Limits& limits,
                              Map::iterator it) {
  const std::uint32_t uses = it != map.end() ? it->second.uses : 1;
  if (uses < std::max<std::uint32_t>(policy.min_uses, 1)) return;

  std::shared_ptr<const std::string> body = response.body ? response.body : empty_body();
  const std::uint64_t bytes = sat_add(sat_add(key_overhead(key), RESPONSE_OVERHEAD),
                                      heap_bytes_of(response.headers, *body));
  if (bytes > limits.max_entry_bytes) return;

  Slot* const slot = it != map.end() ? &*it : nullptr;
  const std::uint64_t old_bytes = slot != nullptr ? slot->second.bytes : 0;
  if (!make_room(limits, slot != nullptr ? 0 : 1, sat_add(sat_sub(total_bytes, old_bytes), bytes),
                 slot)) {
    return;
  }

  auto stored = std::make_shared<const StoredResponse>(
      StoredResponse{response.status, std::move(response.headers), std::move(body)});
  const std::uint64_t fresh_until_ms = expiry(now_ms, *response.ttl_secs);
  total_bytes = sat_add(sat_sub(total_bytes, old_bytes), bytes);
  if (slot != nullptr) {
    // A placeholder or an older answer: the uses, the lock and the refreshes stay.
    unlink(*slot);
    Entry& entry = slot->second;
    entry.response = std::move(stored);
    entry.fresh_until_ms = fresh_until_ms;
    entry.bytes = bytes;
    entry.tick = next_tick();
    entry.last_used_ms = now_ms;
    link(*slot);
    return;
  }
  // The key's placeholder was dropped meanwhile.
  Entry entry;
  entry.response = std::move(stored);
  entry.fresh_until_ms = fresh_until_ms;
  entry.bytes = bytes;
  entry.tick = next_tick();
  entry.last_used_ms = now_ms;
  entry.uses = 1;
  link(*map.try_emplace(std::string(key), std::move(entry)).first);
}

std::shared_ptr<CacheStore> CacheStore::create(const Limits& limits) {
  return std::shared_ptr<CacheStore>(new CacheStore(limits));
}

CacheStore::CacheStore(const Limits& limits) : limits_(limits) {
  std::random_device random;
  const auto word = [&] { return (std::uint64_t{random()} << 32) | random(); };
  KeyHash hash;
  hash.k0 = word();
  hash.k1 = word();
  inner_ = std::make_unique<Inner>(hash);
}

CacheStore::~CacheStore() = default;

void CacheStore::arm(Lookup& lookup) {
  Ticket* ticket = nullptr;
  if (auto* fill = std::get_if<Lookup::Fill>(&lookup.kind)) ticket = &fill->ticket;
  if (auto* background = std::get_if<Lookup::Background>(&lookup.kind)) {
    ticket = &background->ticket;
  }
  // A ticket that holds nothing has nothing to release.
  if (ticket != nullptr && (ticket->holds_lock_ || ticket->holds_refresh_)) {
    ticket->store_ = weak_from_this();
  }
}

Lookup CacheStore::open(std::string_view key, std::uint64_t now_ms, const CachePolicy& policy,
                        std::uint64_t waited_ms) {
  Lookup lookup = [&] {
    std::lock_guard guard(mutex_);
    return inner_->open(key, now_ms, policy, waited_ms, limits_);
  }();
  // Armed outside the lock: from here on, dropping the ticket releases what it holds.
  arm(lookup);
  return lookup;
}

Task<std::optional<Lookup>> CacheStore::open_waiting(
    std::string_view key, const CachePolicy& policy, std::function<std::uint64_t()> now_ms) {
  std::uint64_t waited_ms = 0;
  std::optional<asio::basic_waitable_timer<std::chrono::steady_clock,
                                          asio::wait_traits<std::chrono::steady_clock>, Executor>>
      timer;
  for (;;) {
    Lookup lookup = open(key, now_ms(), policy, waited_ms);
    const auto* wait = std::get_if<Lookup::Wait>(&lookup.kind);
    if (wait == nullptr) co_return std::optional<Lookup>(std::move(lookup));
    const std::uint64_t sleep_ms = wait->ms;
    if (!timer) {
      const auto executor = co_await asio::this_coro::executor;
      timer.emplace(executor);
    }
    timer->expires_after(std::chrono::milliseconds(sleep_ms));
    const auto [error] =
        co_await timer->async_wait(asio::experimental::as_tuple(::kiv::engine::use_task));
    if (error) co_return std::nullopt;
    waited_ms = sat_add(waited_ms, sleep_ms);
  }
}

Serve CacheStore::finish(Ticket ticket, FillOutcome outcome, const CachePolicy& policy,
                         std::uint64_t now_ms) {
  ticket.store_.reset();  // released here, not when it is dropped
  std::lock_guard guard(mutex_);
  return inner_->finish(ticket, std::move(outcome), policy, now_ms, limits_);
}

void CacheStore::abandon(const Ticket& ticket) noexcept {
  std::lock_guard guard(mutex_);
  const auto it = inner_->map.find(ticket.key_);
  if (it != inner_->map.end()) inner_->release(ticket, it);
}

CacheStore::Usage CacheStore::usage() const {
  std::lock_guard guard(mutex_);
  return Usage{inner_->map.size(), inner_->total_bytes};
}

bool CacheStore::audit() const {
  std::lock_guard guard(mutex_);
  const Inner& inner = *inner_;
  std::uint64_t total = 0;
  std::uint64_t spare = 0;
  std::uint64_t unheld = 0;
  for (const auto& slot : inner.map) {
    const auto& [key, entry] = slot;
    const std::uint64_t expected =
        entry.response
            ? sat_add(sat_add(key_overhead(key), RESPONSE_OVERHEAD), entry.response->heap_bytes())
            : key_overhead(key);
    if (entry.bytes != expected || entry.tick == 0 || entry.tick > inner.tick) return false;
    total += entry.bytes;
    if (entry.held()) continue;
    unheld += 1;
    spare += entry.bytes;
    const auto found = inner.lru.find(entry.tick);
    if (found == inner.lru.end() || found->second != &slot) return false;
  }
  return total == inner.total_bytes && spare == inner.lru_bytes && unheld == inner.lru.size() &&
         inner.map.size() <= limits_.max_entries && inner.total_bytes <= limits_.max_bytes;
}

}  // namespace kiv::engine::cache_store
