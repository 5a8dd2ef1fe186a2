#pragma once

// The in-memory response cache: a map from cache key to entry, with byte and entry limits,
// least-recently-used eviction, a fill lock per key, stale answers and revalidation.
//
// Lifecycle: the runtime snapshot of each configuration generation creates one empty store
// (`CacheStore::create`) and shares it, by reference count, with every serving thread of the
// generation; it lives until the last request or background refresh that holds it lets go.
// Request handling drives it with two calls per cached request: `open` before the upstream is
// asked (it answers from the store, asks the caller to wait, or hands out a `Ticket` for the
// fill) and `finish` after the upstream answered or failed (it stores, refreshes or releases,
// and says what the client gets).
//
// Every call takes the store's one lock for in-memory work only: the store never waits, sleeps
// or performs I/O under it. Waiting for another request's fill is the caller's own suspension
// between calls (`open_waiting` does it on a timer of the caller's executor). No clock is read
// here: every time is `now_ms`, milliseconds of the process-wide monotonic clock, passed in.
//
// The limits hold at all times: the number of entries (placeholders included) and their
// counted bytes never exceed them. Room is made by dropping the least recently used entries
// that no fill or refresh holds; when such entries cannot make enough room, a key gets no
// placeholder and an answer is not stored.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/engine/cache.hpp"
#include "kiv/engine/headers.hpp"
#include "kiv/engine/task.hpp"

namespace kiv::engine::cache_store {

// One empty body shared by every answer without one.
const std::shared_ptr<const std::string>& empty_body();

// An upstream answer as the store keeps it. Immutable once built and shared by the store and
// every response being sent from it.
struct StoredResponse {
  std::uint16_t status = 200;
  HeaderList headers;                                      // in upstream order
  std::shared_ptr<const std::string> body = empty_body();  // never null

  // What the answer counts against the limits besides its key: each header with a fixed
  // overhead, and the body.
  std::uint64_t heap_bytes() const noexcept;
  // The value of the first header named `name`, ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const noexcept;
};

// The stored answer's validators, sent upstream to revalidate an expired copy.
struct Validators {
  std::optional<std::string> last_modified;
  std::optional<std::string> etag;

  // Absent when the response has neither a Last-Modified nor an ETag header.
  static std::optional<Validators> from(const StoredResponse& response);
  friend bool operator==(const Validators&, const Validators&) = default;
};

struct Limits {
  std::uint64_t max_bytes = 67108864;       // counted bytes of all entries together (64 MiB)
  std::uint64_t max_entry_bytes = 8388608;  // counted bytes of one stored entry (8 MiB)
  std::uint64_t max_entries = 81920;        // entries, placeholders included
  std::uint64_t inactive_ms = 600000;       // idle time after which a key is dropped; 0: never
  bool clamped = false;  // the configured size was cut to what the store may hold

  // From the configured `proxy_cache_path` zones: `keys_bytes` is the sum of their keys_zone
  // sizes, `max_size` the sum of their max_size values (absent when none gives one),
  // `inactive_secs` their inactivity time. The total is kept within 64 KiB ..= 256 MiB (the
  // caller warns when `clamped`), one entry may take an eighth of it (at least 64 KiB), and
  // each 128 bytes of keys zone hold one entry (at least 16).
  static Limits from_zone(std::uint64_t keys_bytes, std::optional<std::uint64_t> max_size,
                          std::uint64_t inactive_secs) noexcept;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// What a key counts against the byte limit: it is held twice (in the map and in the recency
// order), each time with a fixed overhead. A placeholder counts this much; an entry with an
// answer 48 bytes more, plus the answer's `heap_bytes`.
std::uint64_t key_overhead(std::string_view key) noexcept;

class CacheStore;

// The right and the duty of one request to fill or refresh a key, from `open` to `finish`.
// Move-only. A ticket dropped without reaching `finish` (its request was cancelled, a
// background refresh found no upstream) releases the fill lock and the refresh it holds, so
// that the key is neither left locked until the lock ages nor left refreshing for ever.
class Ticket {
 public:
  Ticket(Ticket&& other) noexcept;
  Ticket& operator=(Ticket&& other) noexcept;
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket();

  const std::string& key() const noexcept { return key_; }
  // Sent upstream as If-Modified-Since and If-None-Match when revalidation is on.
  const std::optional<Validators>& validators() const noexcept { return validators_; }
  // The expired copy that may be sent instead of the upstream's answer; null for a new key.
  const std::shared_ptr<const StoredResponse>& stale() const noexcept { return stale_; }
  // Takes the expired copy away, for a request that may not be answered with what another
  // request stored: whatever the upstream answers, or however it fails, goes to the client. A
  // 304 to the stored validators still answers with the stored copy, which the upstream has
  // then confirmed to this very request.
  void drop_stale() noexcept { stale_.reset(); }
  bool holds_lock() const noexcept { return holds_lock_; }
  bool holds_refresh() const noexcept { return holds_refresh_; }
  // False when this request stopped waiting for another's fill: its answer is not stored.
  bool may_store() const noexcept { return may_store_; }
  // What the client sees when the upstream's answer is passed on: MISS or EXPIRED.
  cache::CacheStatus status() const noexcept { return status_; }

 private:
  friend class CacheStore;
  Ticket() = default;
  void abandon() noexcept;

  std::weak_ptr<CacheStore> store_;  // empty once finished, moved from, or never armed
  std::string key_;
  std::optional<Validators> validators_;
  std::shared_ptr<const StoredResponse> stale_;
  bool holds_lock_ = false;
  bool holds_refresh_ = false;
  bool may_store_ = true;
  cache::CacheStatus status_ = cache::CacheStatus::Miss;
};

// The answer of `open`.
struct Lookup {
  // A fresh stored answer.
  struct Hit {
    std::shared_ptr<const StoredResponse> response;
  };
  // An expired answer served while another request refreshes it; `status` is Updating.
  struct Stale {
    std::shared_ptr<const StoredResponse> response;
    cache::CacheStatus status = cache::CacheStatus::Updating;
  };
  // Serve `response` now with `status` (Stale) and refresh the key with `ticket` in the
  // background.
  struct Background {
    Ticket ticket;
    std::shared_ptr<const StoredResponse> response;
    cache::CacheStatus status = cache::CacheStatus::Stale;
  };
  // Another request holds the key's fill lock: sleep `ms` (1 to 5), add it to the time waited
  // and open again.
  struct Wait {
    std::uint64_t ms = 0;
  };
  // Ask the upstream, then `finish` with the ticket.
  struct Fill {
    Ticket ticket;
  };

  using Kind = std::variant<Hit, Stale, Background, Wait, Fill>;
  Kind kind;
};

// How the fill of a ticket ended: the input of `finish`.
struct FillOutcome {
  // The upstream answered. `ttl_secs` is what `cache::cacheability` gave: absent when the
  // answer must not be stored.
  struct Response {
    std::optional<std::uint64_t> ttl_secs;
    std::uint16_t status = 200;
    HeaderList headers;
    std::shared_ptr<const std::string> body;  // null counts as empty
  };
  // The upstream answered 304 to a revalidation; the stored copy stays fresh for `ttl_secs`.
  struct NotModified {
    std::uint64_t ttl_secs = 0;
  };
  // The upstream failed, or answered with a status whose answer is not to be used.
  struct Failed {
    cache::StaleCause cause;
  };

  using Kind = std::variant<Response, NotModified, Failed>;
  Kind kind;
};

// What the client gets after `finish`.
struct Serve {
  // The upstream's own answer, with this status (the ticket's: MISS or EXPIRED).
  struct Pass {
    cache::CacheStatus status = cache::CacheStatus::Miss;
  };
  // The expired copy instead (STALE).
  struct Stale {
    std::shared_ptr<const StoredResponse> response;
  };
  // The stored copy, confirmed by the upstream and fresh again (REVALIDATED).
  struct Revalidated {
    std::shared_ptr<const StoredResponse> response;
  };

  using Kind = std::variant<Pass, Stale, Revalidated>;
  Kind kind;
};

class CacheStore : public std::enable_shared_from_this<CacheStore> {
 public:
  static std::shared_ptr<CacheStore> create(const Limits& limits);
  ~CacheStore();
  CacheStore(const CacheStore&) = delete;
  CacheStore& operator=(const CacheStore&) = delete;

  const Limits& limits() const noexcept { return limits_; }

  // Looks `key` up at `now_ms`. `waited_ms` is how long this request has already slept after
  // earlier Wait answers (the sum of the sleeps asked for, not a clock reading).
  Lookup open(std::string_view key, std::uint64_t now_ms, const cache::CachePolicy& policy,
              std::uint64_t waited_ms);

  // `open`, sleeping out every Wait on a timer of the awaiting coroutine's executor, so that
  // the serving thread goes on with other work meanwhile; `now_ms` is read before each look.
  // Never answers Wait; answers nothing when a sleep was cancelled (no ticket is held then).
  // `key` and `policy` are borrowed from the caller's frame, which awaits this to the end
  // and holds the store.
  Task<std::optional<Lookup>> open_waiting(std::string_view key, const cache::CachePolicy& policy,
                                           std::function<std::uint64_t()> now_ms);

  // Ends `ticket`'s fill with `outcome` at `now_ms`: releases what the ticket holds, stores a
  // storable answer, refreshes a revalidated one, and says what the client gets. Every ticket
  // of `open` comes here once, whatever became of its upstream request.
  Serve finish(Ticket ticket, FillOutcome outcome, const cache::CachePolicy& policy,
               std::uint64_t now_ms);

  struct Usage {
    std::uint64_t entries = 0;  // placeholders included
    std::uint64_t bytes = 0;    // counted bytes
    friend bool operator==(const Usage&, const Usage&) = default;
  };
  Usage usage() const;

  // Checks the store's bookkeeping against its contents (byte totals, the recency order,
  // each entry's counted size, the limits); true when everything agrees. A slow full walk,
  // for tests.
  bool audit() const;

 private:
  struct Inner;

  explicit CacheStore(const Limits& limits);
  friend class Ticket;
  void abandon(const Ticket& ticket) noexcept;
  void arm(Lookup& lookup);

  const Limits limits_;
  mutable std::mutex mutex_;  // guards *inner_
  std::unique_ptr<Inner> inner_;
};

}  // namespace kiv::engine::cache_store
