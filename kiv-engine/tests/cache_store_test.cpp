/*
 * Drives a shared response store through its two-step protocol: open() answers with a stored copy,
 * asks the caller to wait, or hands out a ticket to fetch the answer, and finish() takes the
 * ticket back with the outcome and says what to serve. A ticket may hold a key's fill lock or its
 * refresh in between, and dropping it must release them. Time is passed in as milliseconds, so
 * expiry, lock age and idleness are tested without sleeping. The last tests run real threads,
 * first waiting on one fill, then using the store at random while its limits are watched.
 */
#include "kiv/engine/cache_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv::engine::cache_store {
namespace {

using cache::CachePolicy;
using cache::CacheStatus;
using cache::StaleCause;

constexpr std::string_view KEY = "http://example.test/page";

std::shared_ptr<const std::string> bytes(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// An absent lifetime means the answer may be served but not stored. That is different from a
// lifetime of 0 in not_modified(), which still confirms the stored copy.
FillOutcome answer(std::optional<std::uint64_t> ttl_secs, std::string body = "body",
                   std::uint16_t status = 200, HeaderList headers = {}) {
  return FillOutcome{
      FillOutcome::Response{ttl_secs, status, std::move(headers), bytes(std::move(body))}};
}

// Carries a lifetime but no body or headers: what gets served is the copy the store already holds.
FillOutcome not_modified(std::uint64_t ttl_secs) {
  return FillOutcome{FillOutcome::NotModified{ttl_secs}};
}

FillOutcome failed(StaleCause cause) { return FillOutcome{FillOutcome::Failed{cause}}; }

// The alternative a lookup or a store outcome holds, or nothing (with a test failure naming
// what it held instead).
template <class T, class Result>
std::optional<T> as(Result result) {
  if (auto* held = std::get_if<T>(&result.kind)) return std::move(*held);
  ADD_FAILURE() << "the result holds alternative " << result.kind.index();
  return std::nullopt;
}

// Throws instead of returning nothing, because a test cannot go on without its ticket; as() has by
// then recorded which alternative was there. The caller owns the ticket and must finish it or let
// it drop.
Ticket fill_ticket(Lookup lookup) {
  auto fill = as<Lookup::Fill>(std::move(lookup));
  if (!fill) throw std::runtime_error("no ticket");
  return std::move(fill->ticket);
}

std::string body_of(const std::shared_ptr<const StoredResponse>& response) {
  return response ? *response->body : "<none>";
}

// The body a fresh lookup answers with, or "<miss>" (the lookup's ticket is finished without
// storing, so the key stays as it was apart from its uses).
std::string hit_body(CacheStore& store, std::string_view key, std::uint64_t now_ms,
                     const CachePolicy& policy = {}) {
  // The last argument of open() is how many milliseconds this request has already waited for a
  // lock, here none. Even a probe changes the store: a hit counts as a use, and a miss adds a
  // placeholder that may push out another key.
  Lookup lookup = store.open(key, now_ms, policy, 0);
  if (const auto* hit = std::get_if<Lookup::Hit>(&lookup.kind)) return *hit->response->body;
  if (auto* fill = std::get_if<Lookup::Fill>(&lookup.kind)) {
    store.finish(std::move(fill->ticket), answer(std::nullopt), policy, now_ms);
    return "<miss>";
  }
  return "<other " + std::to_string(lookup.kind.index()) + ">";
}

// Stores `body` under `key` at `now_ms` for `ttl_secs`.
void put(CacheStore& store, std::string_view key, std::uint64_t now_ms, std::string body,
         std::uint64_t ttl_secs = 60, const CachePolicy& policy = {}) {
  // Works only where open() hands out a fill ticket. A key that is still fresh or locked by
  // another fill makes fill_ticket() throw.
  Ticket ticket = fill_ticket(store.open(key, now_ms, policy, 0));
  store.finish(std::move(ticket), answer(ttl_secs, std::move(body)), policy, now_ms);
}

TEST(Limits, DefaultsAndFromZone) {
  // The values are, in order, the total bytes, the bytes of one entry, the number of entries, the
  // idle time in milliseconds, and a flag that is set when the requested size was cut down.
  EXPECT_EQ(Limits{}, (Limits{67108864, 8388608, 81920, 600000, false}));

  struct Case {
    std::uint64_t keys_bytes;
    std::optional<std::uint64_t> max_size;
    std::uint64_t inactive_secs;
    Limits limits;
  };
  // Entries are keys_bytes / 128 but at least 16: 1048576 gives 8192, and 2047 gives 15, raised to
  // 16. The total lies between 65536 and 268435456, with 67108864 when no size is given; only a
  // cut from above sets the flag, so exactly 268435456 leaves it false. One entry may take an
  // eighth of the total, but no less than 65536: 104857600 gives 13107200. Seconds become
  // milliseconds and stop at UINT64_MAX instead of wrapping.
  const std::vector<Case> cases = {
      {10485760, std::nullopt, 600, {67108864, 8388608, 81920, 600000, false}},
      {1048576, 104857600, 60, {104857600, 13107200, 8192, 60000, false}},
      {0, 1000, 1, {65536, 65536, 16, 1000, false}},  // raised without a warning
      {1024, 524288, 0, {524288, 65536, 16, 0, false}},
      {2047, 268435456, 10, {268435456, 33554432, 16, 10000, false}},
      {2048 * 128, 419430400, 10, {268435456, 33554432, 2048, 10000, true}},
      {UINT64_MAX,
       UINT64_MAX,
       UINT64_MAX,
       {268435456, 33554432, UINT64_MAX / 128, UINT64_MAX, true}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(Limits::from_zone(c.keys_bytes, c.max_size, c.inactive_secs), c.limits);
  }
}

TEST(StoredResponse, HeaderLookupSizeAndValidators) {
  // Name lookup ignores case and returns the first match, so "v1" wins over "v2"; an empty value
  // is found as "" and is not the same as a missing header. A header costs its name, its value and
  // 48 bytes, giving 56 + 49 + 56, and the 5 bytes of body bring heap_bytes() to 166.
  const StoredResponse response{
      200, {{"ETag", "\"v1\""}, {"x", ""}, {"etag", "\"v2\""}}, bytes("12345")};
  EXPECT_EQ(response.header("etag"), "\"v1\"");
  EXPECT_EQ(response.header("X"), "");
  EXPECT_EQ(response.header("last-modified"), std::nullopt);
  EXPECT_EQ(response.heap_bytes(), (4 + 4 + 48) + (1 + 0 + 48) + (4 + 4 + 48) + 5);
  EXPECT_EQ(Validators::from(response), (Validators{std::nullopt, "\"v1\""}));

  // The response has a null body, which the validators do not need: they come from the headers
  // alone, last-modified first and etag second. With neither header there are no validators at
  // all.
  const StoredResponse dated{200, {{"last-modified", "Sat, 01 Mar 2025 12:00:00 GMT"}}, {}};
  EXPECT_EQ(Validators::from(dated), (Validators{"Sat, 01 Mar 2025 12:00:00 GMT", std::nullopt}));
  EXPECT_EQ(Validators::from(StoredResponse{}), std::nullopt);
  EXPECT_EQ(StoredResponse{}.heap_bytes(), 0u);
}

TEST(CacheStore, MissStoreHitExpireAndRefresh) {
  auto store = CacheStore::create(Limits{});
  const CachePolicy policy;

  // Opening an unknown key already creates a placeholder, which counts as one entry of
  // key_overhead(KEY) bytes before anything is stored. The default policy takes no lock, yet the
  // ticket may store.
  Ticket miss = fill_ticket(store->open(KEY, 1000, policy, 0));
  EXPECT_EQ(miss.status(), CacheStatus::Miss);
  EXPECT_FALSE(miss.holds_lock());
  EXPECT_TRUE(miss.may_store());
  EXPECT_EQ(miss.stale(), nullptr);
  EXPECT_EQ(store->usage(), (CacheStore::Usage{1, key_overhead(KEY)}));
  const auto served = as<Serve::Pass>(
      store->finish(std::move(miss), answer(10, "one", 200, {{"etag", "\"1\""}}), policy, 1000));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, CacheStatus::Miss);
  // Beyond the placeholder, the stored answer costs 48 bytes, plus 4 + 3 + 48 for the etag header
  // and 3 for the body: 106 in all.
  EXPECT_EQ(store->usage(), (CacheStore::Usage{1, key_overhead(KEY) + 48 + (4 + 3 + 48) + 3}));

  // Stored at 1000 for 10 seconds, the answer is fresh up to 10999 and expired at exactly 11000.
  const auto hit = as<Lookup::Hit>(store->open(KEY, 10999, policy, 0));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit->response->body, "one");
  EXPECT_EQ(hit->response->status, 200);

  // Expired: the answer stays, and the next request refreshes it.
  Ticket refresh = fill_ticket(store->open(KEY, 11000, policy, 0));
  EXPECT_EQ(refresh.status(), CacheStatus::Expired);
  EXPECT_TRUE(refresh.holds_refresh());
  // Compares pointers: the ticket refers to the very response the earlier hit returned, not to a
  // copy.
  EXPECT_EQ(refresh.stale(), hit->response);
  EXPECT_EQ(refresh.validators(), std::nullopt);  // revalidation is off
  const auto refreshed =
      as<Serve::Pass>(store->finish(std::move(refresh), answer(10, "two"), policy, 11000));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, CacheStatus::Expired);
  EXPECT_EQ(hit_body(*store, KEY, 11001), "two");
  EXPECT_EQ(*hit->response->body, "one");  // what was being sent is untouched
  // The replacement has no headers, so the 55 bytes charged for the old etag must be given back.
  // If they were not, the byte count would creep up with each refresh.
  EXPECT_EQ(store->usage(), (CacheStore::Usage{1, key_overhead(KEY) + 48 + 3}));
  EXPECT_TRUE(store->audit());
}

TEST(CacheStore, AnswersThatMayNotBeStoredLeaveThePlaceholder) {
  auto store = CacheStore::create(Limits{});
  const CachePolicy policy;
  // Repeated unstorable answers reuse the one placeholder: the status stays Miss and neither the
  // entry count nor the bytes grow.
  for (int i = 0; i < 3; ++i) {
    Ticket ticket = fill_ticket(store->open(KEY, 1000, policy, 0));
    EXPECT_EQ(ticket.status(), CacheStatus::Miss);
    store->finish(std::move(ticket), answer(std::nullopt), policy, 1000);
  }
  EXPECT_EQ(store->usage(), (CacheStore::Usage{1, key_overhead(KEY)}));
}

TEST(CacheStore, HeadAnswerNeverAnswersGet) {
  // The store is shared by HEAD and GET under one key; what decides is `cacheability`.
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.valid = {{{}, 60}};
  const HeaderList headers = {{"content-length", "1234"}};

  // cacheability() must yield no lifetime for HEAD here. If it did, the empty body of the HEAD
  // answer would be served to the next GET for the same key.
  Ticket head = fill_ticket(store->open(KEY, 1000, policy, 0));
  store->finish(std::move(head),
                answer(cache::cacheability(policy, "HEAD", 200, headers), "", 200, headers), policy,
                1000);
  EXPECT_EQ(hit_body(*store, KEY, 1001, policy), "<miss>");

  put(*store, KEY, 1002, std::string(1234, 'x'), 60, policy);
  EXPECT_EQ(hit_body(*store, KEY, 1003, policy).size(), 1234u);
}

TEST(CacheStore, EntryByteLimitIsInclusive) {
  auto store = CacheStore::create(Limits{});
  // The entry limit covers the key overhead and the 48 bytes per response as well as the body, so
  // this body brings the entry to exactly 8388608 bytes. The body that is one byte too long goes
  // first, because after a successful store put() would find a fresh copy and get no ticket.
  const std::uint64_t largest = 8388608 - 48 - key_overhead(KEY);
  put(*store, KEY, 1000, std::string(largest + 1, 'x'));
  EXPECT_EQ(hit_body(*store, KEY, 1001), "<miss>");
  put(*store, KEY, 1000, std::string(largest, 'x'));
  EXPECT_EQ(hit_body(*store, KEY, 1001).size(), largest);
  EXPECT_EQ(store->usage(), (CacheStore::Usage{1, 8388608}));
}

TEST(CacheStore, MinUsesCountsLookupsBeforeStoring) {
  for (const std::uint32_t min_uses : {0u, 1u, 3u}) {
    SCOPED_TRACE(min_uses);
    auto store = CacheStore::create(Limits{});
    CachePolicy policy;
    policy.min_uses = min_uses;
    // A min_uses of 0 behaves like 1. With 3, the first two answers are thrown away despite their
    // 60 second lifetime, and the third is the one later served.
    const std::uint32_t needed = std::max(min_uses, 1u);
    for (std::uint32_t use = 1; use <= needed; ++use) {
      Ticket ticket = fill_ticket(store->open(KEY, 1000, policy, 0));
      EXPECT_EQ(ticket.status(), CacheStatus::Miss);
      store->finish(std::move(ticket), answer(60, "use " + std::to_string(use)), policy, 1000);
    }
    EXPECT_EQ(hit_body(*store, KEY, 1001, policy), "use " + std::to_string(needed));
  }
}

TEST(CacheStore, FillLockMakesOthersWaitThenFillWithoutStoring) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.lock = true;
  policy.lock_timeout_ms = 12;
  policy.lock_age_ms = 1000;

  Ticket first = fill_ticket(store->open(KEY, 1000, policy, 0));
  EXPECT_TRUE(first.holds_lock());

  // The wait is the sum of the sleeps asked for, whatever the clock says.
  for (const auto& [waited, sleep] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 5}, {5, 5}, {10, 2}, {11, 1}}) {
    const auto wait = as<Lookup::Wait>(store->open(KEY, 1000 + waited, policy, waited));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->ms, sleep) << "after " << waited;
  }
  Ticket impatient = fill_ticket(store->open(KEY, 1012, policy, 12));
  EXPECT_FALSE(impatient.holds_lock());
  EXPECT_FALSE(impatient.may_store());
  EXPECT_EQ(impatient.status(), CacheStatus::Miss);
  // The storable answer of a ticket that gave up waiting must neither be kept nor release the
  // first ticket's lock, which the next line checks by still being told to wait.
  store->finish(std::move(impatient), answer(60, "impatient"), policy, 1013);
  EXPECT_TRUE(as<Lookup::Wait>(store->open(KEY, 1013, policy, 0)));  // still locked

  store->finish(std::move(first), answer(60, "first"), policy, 1014);
  EXPECT_EQ(hit_body(*store, KEY, 1015, policy), "first");

  // A lock timeout of 0 sends a request that finds the lock straight to the upstream.
  policy.lock_timeout_ms = 0;
  // A key not used so far, so that the first open takes its lock and the second one finds it held.
  Ticket holder = fill_ticket(store->open("other", 1000, policy, 0));
  Ticket at_once = fill_ticket(store->open("other", 1000, policy, 0));
  EXPECT_FALSE(at_once.may_store());
  store->finish(std::move(at_once), answer(60), policy, 1000);
  store->finish(std::move(holder), answer(60), policy, 1000);
  EXPECT_TRUE(store->audit());
}

TEST(CacheStore, AnOldLockIsTakenOver) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.lock = true;
  policy.lock_age_ms = 100;
  policy.lock_timeout_ms = 5000;

  Ticket vanished = fill_ticket(store->open(KEY, 1000, policy, 0));
  // The lock was taken at 1000 and may be 100 ms old: at 1099 it still holds, at 1100 the next
  // request takes it over.
  EXPECT_TRUE(as<Lookup::Wait>(store->open(KEY, 1099, policy, 0)));
  Ticket taker = fill_ticket(store->open(KEY, 1100, policy, 0));
  EXPECT_TRUE(taker.holds_lock());
  EXPECT_TRUE(taker.may_store());
  EXPECT_TRUE(as<Lookup::Wait>(store->open(KEY, 1150, policy, 0)));  // the lock is new again

  store->finish(std::move(taker), answer(60, "taker"), policy, 1200);
  EXPECT_EQ(hit_body(*store, KEY, 1201, policy), "taker");
  // Losing the lock does not take away the right to store: the late answer replaces the taker's,
  // even though that one is still fresh.
  store->finish(std::move(vanished), answer(60, "late"), policy, 1300);  // last store wins
  EXPECT_EQ(hit_body(*store, KEY, 1301, policy), "late");
  EXPECT_TRUE(store->audit());
}

TEST(CacheStore, RevalidationKeepsTheStoredAnswerAndMovesItsExpiry) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.revalidate = true;
  const HeaderList headers = {{"last-modified", "Sat, 01 Mar 2025 12:00:00 GMT"},
                              {"etag", "\"v1\""}};
  // A first fetch has nothing to compare with, so it carries no validators even though
  // revalidation is on.
  Ticket miss = fill_ticket(store->open(KEY, 1000, policy, 0));
  EXPECT_EQ(miss.validators(), std::nullopt);
  store->finish(std::move(miss), answer(1, "original", 200, headers), policy, 1000);
  const auto original = as<Lookup::Hit>(store->open(KEY, 1500, policy, 0))->response;

  // The copy was stored at 1000 for one second, so 2000 is the first moment at which it needs a
  // refresh.
  Ticket refresh = fill_ticket(store->open(KEY, 2000, policy, 0));
  EXPECT_EQ(refresh.validators(), (Validators{"Sat, 01 Mar 2025 12:00:00 GMT", "\"v1\""}));
  const auto revalidated =
      as<Serve::Revalidated>(store->finish(std::move(refresh), not_modified(30), policy, 2000));
  ASSERT_TRUE(revalidated);
  EXPECT_EQ(revalidated->response, original);
  // The new lifetime counts from the confirmation: 2000 + 30 seconds makes the same copy fresh up
  // to 31999 and expired at 32000.
  const auto hit = as<Lookup::Hit>(store->open(KEY, 31999, policy, 0));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->response, original);
  // The ticket in this result is a temporary and is dropped at once, which frees the refresh for
  // the next open().
  EXPECT_TRUE(as<Lookup::Fill>(store->open(KEY, 32000, policy, 0)));

  // A 304 with a lifetime of 0 confirms the copy but leaves it expired.
  Ticket again = fill_ticket(store->open(KEY, 40000, policy, 0));
  EXPECT_TRUE(
      as<Serve::Revalidated>(store->finish(std::move(again), not_modified(0), policy, 40000)));
  EXPECT_EQ(fill_ticket(store->open(KEY, 40000, policy, 0)).status(), CacheStatus::Expired);
}

TEST(CacheStore, StaleWhileUpdatingAndInTheBackground) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.use_stale.updating = true;
  policy.background_update = true;
  // Expires at 2000, the time of the first lookup below.
  put(*store, KEY, 1000, "old", 1, policy);

  // The first request after expiry answers with the old copy and refreshes in the
  // background; the requests during that refresh get the old copy as UPDATING.
  auto background = as<Lookup::Background>(store->open(KEY, 2000, policy, 0));
  ASSERT_TRUE(background);
  EXPECT_EQ(background->status, CacheStatus::Stale);
  EXPECT_EQ(body_of(background->response), "old");
  // Two statuses travel together: the waiting client sees Stale for the copy it gets now, while
  // the fetch behind it counts as Expired.
  EXPECT_EQ(background->ticket.status(), CacheStatus::Expired);
  // Holds only while the background ticket is alive; finishing it ends the UPDATING answers.
  for (int i = 0; i < 2; ++i) {
    const auto updating = as<Lookup::Stale>(store->open(KEY, 2001, policy, 0));
    ASSERT_TRUE(updating);
    EXPECT_EQ(updating->status, CacheStatus::Updating);
    EXPECT_EQ(body_of(updating->response), "old");
  }
  store->finish(std::move(background->ticket), answer(60, "new"), policy, 2002);
  EXPECT_EQ(hit_body(*store, KEY, 2003, policy), "new");

  // Without background updates the first refresh runs in the foreground.
  policy.background_update = false;
  // "new" was stored at 2002 for 60 seconds and expired at 62002, so 70000 needs a refresh again.
  Ticket foreground = fill_ticket(store->open(KEY, 70000, policy, 0));
  EXPECT_EQ(foreground.status(), CacheStatus::Expired);
  EXPECT_TRUE(as<Lookup::Stale>(store->open(KEY, 70001, policy, 0)));
  store->finish(std::move(foreground), answer(60, "newer"), policy, 70002);

  // Without "updating", background updates are off too and every request refreshes.
  policy.background_update = true;
  policy.use_stale.updating = false;
  // Nothing makes the second request hold back here, so two refreshes run side by side, and the
  // one finished last decides what the key holds.
  Ticket one = fill_ticket(store->open(KEY, 200000, policy, 0));
  Ticket two = fill_ticket(store->open(KEY, 200000, policy, 0));
  EXPECT_TRUE(one.holds_refresh() && two.holds_refresh());
  store->finish(std::move(one), answer(60, "one"), policy, 200001);
  store->finish(std::move(two), answer(60, "two"), policy, 200002);
  EXPECT_EQ(hit_body(*store, KEY, 200003, policy), "two");
  EXPECT_TRUE(store->audit());
}

TEST(CacheStore, FailedRefreshesServeTheStaleCopyWherePermitted) {
  CachePolicy policy;
  // Timeouts are deliberately left out, so that the cases can show a cause that is not permitted.
  policy.use_stale.error = true;
  policy.use_stale.codes = {500};

  struct Case {
    std::string_view name;
    FillOutcome outcome;
    std::optional<CacheStatus> pass;  // absent: the stale copy is served
    std::string after;                // what the key then holds
  };
  std::vector<Case> cases;
  cases.push_back({"error, permitted", failed(StaleCause::error()), std::nullopt, "old"});
  cases.push_back(
      {"timeout, not permitted", failed(StaleCause::timeout()), CacheStatus::Expired, "old"});
  cases.push_back({"listed status", failed(StaleCause::with_status(500)), std::nullopt, "old"});
  // The listed status outweighs the lifetime: the error page is neither served nor stored, so it
  // cannot overwrite the good copy. The 404 below is not listed and does replace it.
  cases.push_back({"a storable answer with a listed status", answer(60, "error page", 500),
                   std::nullopt, "old"});
  cases.push_back(
      {"an answer with another status", answer(60, "gone", 404), CacheStatus::Expired, "gone"});
  for (Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto store = CacheStore::create(Limits{});
    // Stored at 1000 for one second and asked for at 5000: expired, but far from the idle limit of
    // 600000 ms, so the copy is still there.
    put(*store, KEY, 1000, "old", 1, policy);
    Ticket refresh = fill_ticket(store->open(KEY, 5000, policy, 0));
    const Serve served = store->finish(std::move(refresh), std::move(c.outcome), policy, 5000);
    if (c.pass) {
      const auto pass = as<Serve::Pass>(served);
      ASSERT_TRUE(pass);
      EXPECT_EQ(pass->status, *c.pass);
    } else {
      const auto stale = as<Serve::Stale>(served);
      ASSERT_TRUE(stale);
      EXPECT_EQ(body_of(stale->response), "old");
    }
    // An expired copy cannot be seen through hit_body(), which would report a miss; the next
    // ticket's stale copy shows that it was kept.
    if (c.after == "old") {  // still held, expired
      const Ticket next = fill_ticket(store->open(KEY, 5001, policy, 0));
      EXPECT_EQ(next.status(), CacheStatus::Expired);
      EXPECT_EQ(body_of(next.stale()), "old");
    } else {
      EXPECT_EQ(hit_body(*store, KEY, 5001, policy), c.after);
    }
  }

  // A ticket whose stale copy was taken away (its request carries credentials) passes what a
  // stale copy would replace, and leaves the copy for the next request; a 304 to the stored
  // validators still answers with the stored copy.
  struct Dropped {
    std::string_view name;
    FillOutcome outcome;
    bool revalidated;
  };
  std::vector<Dropped> dropped;
  dropped.push_back({"error, permitted", failed(StaleCause::error()), false});
  dropped.push_back({"listed status", failed(StaleCause::with_status(500)), false});
  dropped.push_back({"an answer with a listed status", answer(std::nullopt, "page", 500), false});
  dropped.push_back({"not modified", not_modified(60), true});
  for (Dropped& c : dropped) {
    SCOPED_TRACE(std::string(c.name));
    auto store = CacheStore::create(Limits{});
    put(*store, KEY, 1000, "old", 1, policy);
    Ticket refresh = fill_ticket(store->open(KEY, 5000, policy, 0));
    // Takes the copy away from this ticket only, and must come before finish(), which would
    // otherwise serve it. The store's entry keeps its copy.
    refresh.drop_stale();
    EXPECT_EQ(refresh.stale(), nullptr);
    const Serve served = store->finish(std::move(refresh), std::move(c.outcome), policy, 5000);
    if (c.revalidated) {
      const auto revalidated = as<Serve::Revalidated>(served);
      ASSERT_TRUE(revalidated);
      EXPECT_EQ(body_of(revalidated->response), "old");
      continue;
    }
    const auto pass = as<Serve::Pass>(served);
    ASSERT_TRUE(pass);
    EXPECT_EQ(pass->status, CacheStatus::Expired);
    EXPECT_EQ(body_of(fill_ticket(store->open(KEY, 5001, policy, 0)).stale()), "old");
  }

  // A new key has no stale copy: its failures pass as MISS.
  auto store = CacheStore::create(Limits{});
  Ticket miss = fill_ticket(store->open(KEY, 1000, policy, 0));
  const auto pass =
      as<Serve::Pass>(store->finish(std::move(miss), failed(StaleCause::error()), policy, 1000));
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->status, CacheStatus::Miss);
}

TEST(CacheStore, IdleKeysAreDroppedWhenAskedForAgain) {
  Limits limits;
  limits.inactive_ms = 1000;
  auto store = CacheStore::create(limits);
  // The lifetime of an hour rules out expiry, so only idleness can remove the key.
  put(*store, KEY, 1000, "kept", 3600);
  // The limit is 1000 ms since the last use. The lookups at 1999 and 2998 come 999 ms after the
  // use before them and keep the key; the one at 3998 comes exactly 1000 ms later and finds it
  // gone.
  EXPECT_EQ(hit_body(*store, KEY, 1999), "kept");  // a use counts as activity
  EXPECT_EQ(hit_body(*store, KEY, 2998), "kept");
  Ticket fresh = fill_ticket(store->open(KEY, 3998, CachePolicy{}, 0));
  EXPECT_EQ(fresh.status(), CacheStatus::Miss);
  EXPECT_EQ(fresh.stale(), nullptr);

  // A key that a fill holds stays however long it takes.
  CachePolicy locked;
  locked.lock = true;
  // With age and timeout at their maximum, the lock is neither taken over nor given up on. A start
  // time plus such an age would wrap around if simply added.
  locked.lock_age_ms = UINT64_MAX;
  locked.lock_timeout_ms = UINT64_MAX;
  Ticket holder = fill_ticket(store->open("held", 1000, locked, 0));
  // The key has gone 899000 ms without a use, against a limit of 1000. Dropping it would take the
  // lock away from a fill that is still running.
  EXPECT_TRUE(as<Lookup::Wait>(store->open("held", 900000, locked, 0)));
  store->finish(std::move(holder), answer(60, "held"), locked, 900000);
  EXPECT_EQ(hit_body(*store, "held", 900001, locked), "held");
}

TEST(CacheStore, EvictsTheLeastRecentlyUsedEntriesThatNothingHolds) {
  Limits limits;
  limits.max_entries = 3;
  auto store = CacheStore::create(limits);
  CachePolicy locked;
  locked.lock = true;

  Ticket held = fill_ticket(store->open("held", 1000, locked, 0));  // oldest, but held
  put(*store, "a", 1001, "a");
  put(*store, "b", 1002, "b");
  EXPECT_EQ(hit_body(*store, "a", 1003), "a");  // now "b" is the least recently used
  put(*store, "c", 1004, "c");
  EXPECT_EQ(store->usage().entries, 3u);
  EXPECT_EQ(hit_body(*store, "b", 1005), "<miss>");  // evicted for "c"; its miss evicts "a"
  EXPECT_EQ(hit_body(*store, "c", 1006), "c");
  // Being told to wait shows that the held key outlived the evictions although it was the oldest.
  EXPECT_TRUE(as<Lookup::Wait>(store->open("held", 1007, locked, 0)));
  store->finish(std::move(held), answer(60, "held"), locked, 1008);
  EXPECT_EQ(hit_body(*store, "held", 1009), "held");
  EXPECT_TRUE(store->audit());

  // Bytes bound the store as entries do; the entry being stored is never the one dropped.
  Limits small;
  // Room for exactly three entries: the four keys are equally long and the bodies are 100 bytes
  // each, so the fourth put has to evict one.
  small.max_bytes = 3 * (key_overhead("k0") + 48 + 100);
  auto bytes_bound = CacheStore::create(small);
  for (int i = 0; i < 4; ++i) {
    put(*bytes_bound, "k" + std::to_string(i), 1000 + i, std::string(100, 'x'));
    EXPECT_LE(bytes_bound->usage().bytes, small.max_bytes);
  }
  EXPECT_EQ(bytes_bound->usage().entries, 3u);
  EXPECT_EQ(hit_body(*bytes_bound, "k3", 2000).size(), 100u);
  EXPECT_TRUE(bytes_bound->audit());
}

TEST(CacheStore, HeldEntriesThatFillTheStoreLeaveNewKeysUnstored) {
  Limits limits;
  limits.max_entries = 16;
  auto store = CacheStore::create(limits);
  CachePolicy locked;
  locked.lock = true;
  // Keeps the tickets alive; destroying one would release its entry and spoil the full store.
  std::vector<Ticket> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(fill_ticket(store->open("held" + std::to_string(i), 1000, locked, 0)));
  }
  // No room for a placeholder: the request goes upstream unlocked, and its answer finds no
  // room either.
  Ticket extra = fill_ticket(store->open(KEY, 1000, locked, 0));
  EXPECT_FALSE(extra.holds_lock());
  EXPECT_TRUE(extra.may_store());
  EXPECT_EQ(store->usage().entries, 16u);
  store->finish(std::move(extra), answer(60), locked, 1000);
  EXPECT_EQ(store->usage().entries, 16u);

  // Once a fill ends, its entry may make room: here for an answer to the extra key.
  store->finish(std::move(held[0]), answer(std::nullopt), locked, 1001);
  Ticket later = fill_ticket(store->open(KEY, 1002, locked, 0));
  EXPECT_TRUE(later.holds_lock());
  store->finish(std::move(later), answer(60, "fits"), locked, 1002);
  EXPECT_EQ(hit_body(*store, KEY, 1003, locked), "fits");
  // The new key replaced a released one, so the count is unchanged; fifteen entries are still held
  // by their tickets.
  EXPECT_EQ(store->usage().entries, 16u);
  EXPECT_TRUE(store->audit());
}

TEST(CacheStore, AFloodOfNeverStorableKeysStaysWithinTheLimits) {
  struct Case {
    std::string_view name;
    Limits limits;
    bool lock;
  };
  // The 100000 keys exceed the 81920 entries of the default limits. In the small zone the same
  // number of entries is allowed, but 65536 bytes run out long before that.
  const std::vector<Case> cases = {
      {"default limits (entries bind), unlocked", Limits{}, false},
      {"default limits (entries bind), locked", Limits{}, true},
      {"a small zone (bytes bind), locked", Limits::from_zone(10485760, 65536, 600), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto store = CacheStore::create(c.limits);
    CachePolicy policy;
    policy.lock = c.lock;
    put(*store, KEY, 0, "popular", 3600, policy);
    std::uint64_t most_entries = 0;
    std::uint64_t most_bytes = 0;
    // The loop index is also the clock, so the flood lasts 100 seconds. That is below the idle
    // limit of 600 seconds in all three cases, which leaves eviction alone to keep the store
    // within its limits.
    for (std::uint64_t i = 0; i < 100000; ++i) {
      const std::string key = "http://example.test/scan/" + std::to_string(i);
      Ticket ticket = fill_ticket(store->open(key, i, policy, 0));
      // Measured before finish(), while the ticket is still open and the new key's placeholder is
      // part of the count.
      most_entries = std::max(most_entries, store->usage().entries);
      most_bytes = std::max(most_bytes, store->usage().bytes);
      store->finish(std::move(ticket), answer(std::nullopt), policy, i);
    }
    EXPECT_LE(most_entries, c.limits.max_entries);
    EXPECT_LE(most_bytes, c.limits.max_bytes);
    EXPECT_GT(most_entries, 16u);  // the store was in use, not refusing everything
    EXPECT_TRUE(store->audit());
  }
}

TEST(CacheStore, ADroppedTicketReleasesItsLockAndRefresh) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.lock = true;
  policy.use_stale.updating = true;
  policy.background_update = true;

  { Ticket abandoned = fill_ticket(store->open(KEY, 1000, policy, 0)); }
  // Had the abandoned ticket kept its lock, open() would answer with a wait and fill_ticket()
  // would throw. The placeholder it left behind is found again, and this fill goes on without a
  // lock.
  Ticket next = fill_ticket(store->open(KEY, 1001, policy, 0));  // no wait for a lock
  EXPECT_FALSE(next.holds_lock());
  store->finish(std::move(next), answer(1, "old"), policy, 1001);

  { auto background = as<Lookup::Background>(store->open(KEY, 5000, policy, 0)); }
  // Not answered UPDATING for ever: the next request starts a refresh of its own.
  auto again = as<Lookup::Background>(store->open(KEY, 5001, policy, 0));
  ASSERT_TRUE(again);
  // The refresh moves with the ticket: the emptied sources must release nothing, or a second
  // refresh of KEY could start while this one runs.
  Ticket moved = std::move(again->ticket);
  Ticket target = fill_ticket(store->open("other", 5001, policy, 0));
  target = std::move(moved);  // the overwritten ticket releases "other"'s lock
  // A ticket here, not a wait, proves that the lock of "other" was released; the next line proves
  // that the refresh of KEY is still held after two moves.
  EXPECT_TRUE(as<Lookup::Fill>(store->open("other", 5002, policy, 0)));
  EXPECT_TRUE(as<Lookup::Stale>(store->open(KEY, 5002, policy, 0)));
  // The ticket knows its key: the answer lands under KEY although the variable once held the
  // ticket for "other".
  store->finish(std::move(target), answer(60, "new"), policy, 5003);
  EXPECT_EQ(hit_body(*store, KEY, 5004, policy), "new");
  EXPECT_TRUE(store->audit());

  // A ticket outliving its store releases nothing and does not crash.
  auto doomed = CacheStore::create(Limits{});
  // Destroyed at the end of the test, after reset() has given up the test's pointer to the store,
  // so the ticket's destructor must cope with a store that is gone.
  Ticket orphan = fill_ticket(doomed->open(KEY, 1000, policy, 0));
  doomed.reset();
}

// Runs `open_waiting` for `key` on a thread of its own, as a serving thread would, and
// counts its looks at the store.
class Waiter {
 public:
  // The thread starts inside the constructor and captures `this`, so a Waiter must stay at its
  // address; that is why the tests keep several of them behind unique_ptr.
  Waiter(std::shared_ptr<CacheStore> store, std::string key, CachePolicy policy,
         std::uint64_t now_ms)
      : thread_([this, store = std::move(store), key = std::move(key), policy = std::move(policy),
                 now_ms] { run(store, key, policy, now_ms); }) {}
  // Destroying a std::thread that is still joinable ends the process, so this joins when a failed
  // assertion left the test before result() was called.
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }

  // Blocks until the waiter has looked at the store `looks` times or has finished; false
  // when neither happened within a generous deadline.
  bool await_looks(int looks) {
    // The condition is checked under the mutex before sleeping, so looks counted before this call
    // are not missed.
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(60),
                             [&] { return looks_ >= looks || done_; });
  }

  // To be called once, as a second join would throw. The join also makes it valid to read result_
  // without the mutex, since the thread that wrote it has ended.
  std::optional<Lookup> result() {
    thread_.join();
    return std::move(result_);
  }
  int looks() {
    std::lock_guard guard(mutex_);
    return looks_;
  }

 private:
  // The arguments are taken by value so that they live in the coroutine's frame across its
  // suspensions. Only `out` points outside, to a member that lives longer than the thread.
  static Task<void> wait(std::shared_ptr<CacheStore> store, std::string key, CachePolicy policy,
                         std::function<std::uint64_t()> now, std::optional<Lookup>* out) {
    *out = co_await store->open_waiting(key, policy, std::move(now));
  }

  void run(const std::shared_ptr<CacheStore>& store, const std::string& key,
           const CachePolicy& policy, std::uint64_t now_ms) {
    asio::io_context io;
    // The clock doubles as a probe: each time it is read, one look at the store is counted. It
    // returns the same time forever, so lock age and expiry do not advance and only the waits
    // already slept can end the waiting.
    std::function<std::uint64_t()> now = [this, now_ms] {
      std::lock_guard guard(mutex_);
      ++looks_;
      changed_.notify_all();
      return now_ms;
    };
    asio::co_spawn(io, wait(store, key, policy, std::move(now), &result_), asio::detached);
    // Runs the coroutine on this thread and returns when it has nothing left to do, so result_ is
    // set before done_ is.
    io.run();
    std::lock_guard guard(mutex_);
    // Also wakes a test that waits for more looks than the lookup needed; without it await_looks()
    // would run into its deadline.
    done_ = true;
    changed_.notify_all();
  }

  std::mutex mutex_;  // guards looks_ and done_
  std::condition_variable changed_;
  int looks_ = 0;
  bool done_ = false;
  std::optional<Lookup> result_;
  // Declared last so that the mutex, the condition variable and the counters exist before the
  // thread starts using them.
  std::thread thread_;
};

TEST(CacheStoreThreads, WaitersOnOtherThreadsGetTheFilledAnswer) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.lock = true;
  policy.lock_timeout_ms = 60000;  // a guard only: the fill comes long before
  policy.lock_age_ms = 60000;

  Ticket filler = fill_ticket(store->open(KEY, 1000, policy, 0));
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::make_unique<Waiter>(store, std::string(KEY), policy, 1000 + i));
  }
  for (auto& waiter : waiters) {
    // A second look can only follow a wait, so the waiters are known to be waiting when the answer
    // is stored; otherwise they might arrive late and get a plain hit.
    ASSERT_TRUE(waiter->await_looks(2));  // each has slept at least once
  }
  store->finish(std::move(filler), answer(60, "filled"), policy, 1010);

  std::shared_ptr<const StoredResponse> seen;
  for (auto& waiter : waiters) {
    std::optional<Lookup> result = waiter->result();
    ASSERT_TRUE(result);
    const auto hit = as<Lookup::Hit>(std::move(*result));
    ASSERT_TRUE(hit);
    EXPECT_EQ(body_of(hit->response), "filled");
    if (seen) {
      EXPECT_EQ(hit->response, seen);  // one shared copy, not one each
    }
    seen = hit->response;
  }
}

TEST(CacheStoreThreads, AWaiterGivesUpAfterTheLockTimeout) {
  auto store = CacheStore::create(Limits{});
  CachePolicy policy;
  policy.lock = true;
  policy.lock_timeout_ms = 12;
  policy.lock_age_ms = 60000;
  Ticket filler = fill_ticket(store->open(KEY, 1000, policy, 0));

  // The filler's ticket stays open until the end of the test, so the waiter can finish only by
  // running out of patience.
  Waiter waiter(store, std::string(KEY), policy, 1000);
  std::optional<Lookup> result = waiter.result();
  ASSERT_TRUE(result);
  const Ticket own = fill_ticket(std::move(*result));
  EXPECT_FALSE(own.may_store());
  EXPECT_FALSE(own.holds_lock());
  // Looks happen at 0, 5, 10 and 12 ms of waiting, and the last one returns the ticket. The thread
  // was joined by result(), so the count is final.
  EXPECT_EQ(waiter.looks(), 4);  // slept 5, 5 and 2 ms
  store->finish(std::move(filler), answer(60), policy, 1020);
}

TEST(CacheStoreThreads, ConcurrentUseKeepsTheBookkeepingAndTheLimits) {
  // Tight on purpose: the workers draw from 144 keys for 24 entries, and bodies run up to 7999
  // bytes against 6000 for an entry, so eviction, refusal and idle removal all get their chance.
  Limits limits;
  limits.max_bytes = 24000;
  limits.max_entry_bytes = 6000;
  limits.max_entries = 24;
  limits.inactive_ms = 300;
  auto store = CacheStore::create(limits);
  std::atomic<bool> within_limits = true;

  // Captures the store, the limits and the flag by reference, so the threads must be joined before
  // these go out of scope.
  const auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    // Returns a number from 0 to n - 1. n must not be 0, because the unsigned subtraction would
    // wrap to the full range.
    const auto pick = [&](std::uint32_t n) {
      return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random);
    };
    // The workers advance clocks of their own, so the shared store may see a time earlier than one
    // it was given before and has to cope with that.
    std::uint64_t now_ms = 1000;
    std::vector<Ticket> tickets;
    for (int step = 0; step < 20000; ++step) {
      now_ms += pick(20);
      CachePolicy policy;
      policy.lock = pick(2) == 0;
      policy.lock_age_ms = 50;
      policy.lock_timeout_ms = 20;
      policy.use_stale.updating = pick(2) == 0;
      policy.background_update = pick(2) == 0;
      policy.revalidate = pick(2) == 0;
      policy.min_uses = pick(3);
      const std::string key = "k" + std::to_string(pick(48)) + std::string(pick(3) * 40, 'p');
      // The wait already spent is 0 to 24 ms against a timeout of 20, so requests that find a lock
      // are sometimes told to wait and sometimes give up.
      Lookup lookup = store->open(key, now_ms, policy, pick(25));
      if (auto* fill = std::get_if<Lookup::Fill>(&lookup.kind)) {
        tickets.push_back(std::move(fill->ticket));
      } else if (auto* background = std::get_if<Lookup::Background>(&lookup.kind)) {
        tickets.push_back(std::move(background->ticket));
      }
      // Finish, or drop, one of the fills in progress now and then.
      while (tickets.size() > 3 || (!tickets.empty() && pick(2) == 0)) {
        const std::size_t at = pick(static_cast<std::uint32_t>(tickets.size()));
        // Moved into a local so that leaving the loop body destroys it: in case 0 that is the drop
        // which must release whatever the ticket held. The policy used to finish may differ from
        // the one that opened it.
        Ticket ticket = std::move(tickets[at]);
        tickets.erase(tickets.begin() + static_cast<std::ptrdiff_t>(at));
        switch (pick(5)) {
          case 0:
            break;  // dropped
          case 1:
            store->finish(std::move(ticket), not_modified(pick(3)), policy, now_ms);
            break;
          case 2:
            store->finish(std::move(ticket), failed(StaleCause::error()), policy, now_ms);
            break;
          default:
            store->finish(
                std::move(ticket),
                answer(pick(4) == 0 ? std::nullopt : std::optional<std::uint64_t>(pick(2)),
                       std::string(pick(8000), 'b'), pick(2) == 0 ? 200 : 500,
                       {{"etag", "\"" + std::to_string(step) + "\""}}),
                policy, now_ms);
        }
      }
      // Taken while the other threads keep working: the limits have to hold at every moment a
      // caller can observe, not only once things are quiet.
      const CacheStore::Usage usage = store->usage();
      if (usage.entries > limits.max_entries || usage.bytes > limits.max_bytes) {
        within_limits = false;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned seed = 1; seed <= 4; ++seed) threads.emplace_back(worker, seed);
  for (std::thread& thread : threads) thread.join();

  EXPECT_TRUE(within_limits);
  // Runs after the joins, when the tickets left in the workers' vectors have been destroyed as
  // well, so no fill is in progress.
  EXPECT_TRUE(store->audit());
  EXPECT_GT(store->usage().entries, 0u);
}

}  // namespace
}  // namespace kiv::engine::cache_store
