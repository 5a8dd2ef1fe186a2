/*
 * Lets a synchronous pass question services whose answers may need waiting for. A question is
 * looked up in the record of earlier answers, then put to the service's immediate form; failing
 * both, it is parked as the one pending call and the pass goes on with placeholders. After
 * resolve() has awaited the parked call, start() and a rerun of the pass replay the record by
 * position. A result reached while a call is pending is therefore not final.
 */
#include "kiv/engine/service_calls.hpp"

#include <cassert>
#include <cstddef>
#include <utility>

namespace kiv::engine::phases {

void ServiceCalls::start(FileSystem& fs, Credentials& credentials, RateLimiter& limits,
                         Subrequests& subrequests) noexcept {
  fs_ = &fs;
  credentials_ = &credentials;
  limits_ = &limits;
  subrequests_ = &subrequests;
  // Only a start() that follows resolve() keeps the record; the flag is spent here, so another
  // start() without a resolve() begins empty.
  if (!resumable_) record_.clear();
  resumable_ = false;
  pending_.reset();
  next_ = 0;
}

void ServiceCalls::clear() noexcept {
  record_.clear();
  next_ = 0;
  pending_.reset();
  resumable_ = false;
}

// Null means the question is new. The pointer leads into record_ and may dangle once that grows,
// so callers copy the answer out at once.
template <class T>
const T* ServiceCalls::replay() noexcept {
  if (next_ >= record_.size()) return nullptr;
  const T* answer = std::get_if<T>(&record_[next_]);
  assert(answer != nullptr && "a pass run again asks its questions in the same order");
  if (answer == nullptr) {
    // Never so for a deterministic pass; should it be, the answers from here on no longer
    // belong to these questions, and asking again is all that is left.
    record_.erase(record_.begin() + static_cast<std::ptrdiff_t>(next_), record_.end());
    return nullptr;
  }
  ++next_;
  return answer;
}

// Runs only after replay() gave null, when next_ equals record_.size(), so the answer lands
// exactly at the cursor.
template <class T>
T ServiceCalls::keep(T answer) {
  record_.emplace_back(answer);
  ++next_;
  return answer;
}

Stat ServiceCalls::stat(std::string_view path) {
  if (const auto* answer = replay<Stat>()) return *answer;
  // With a call parked, later questions are not even asked: their answers would be recorded ahead
  // of the parked one's and shift the order.
  if (pending_) return Stat::unavailable_with(500);
  if (const auto now = fs_->stat_now(path)) return keep(*now);
  pending_.emplace(pending_call::Stat{std::string(path)});
  return Stat::unavailable_with(500);
}

bool ServiceCalls::is_executable(std::string_view path) {
  if (const auto* answer = replay<Executable>()) return answer->value;
  if (pending_) return false;
  if (const auto now = fs_->is_executable_now(path)) return keep(Executable{*now}).value;
  pending_.emplace(pending_call::IsExecutable{std::string(path)});
  return false;
}

CredentialCheck ServiceCalls::verify(std::string_view user_file,
                                     std::optional<std::string_view> authorization) {
  if (const auto* answer = replay<CredentialCheck>()) return *answer;
  if (pending_) return CredentialCheck::Rejected;
  if (const auto now = credentials_->verify_now(user_file, authorization)) return keep(*now);
  // The strings are owned because the caller's views may be gone when resolve() runs. A missing
  // authorization stays distinct from an empty one.
  pending_.emplace(pending_call::Verify{
      std::string(user_file),
      authorization ? std::optional<std::string>(*authorization) : std::nullopt});
  return CredentialCheck::Rejected;
}

LimitVerdict ServiceCalls::check(std::string_view zone, std::string_view key, std::uint32_t burst,
                                 bool nodelay) {
  static constexpr LimitVerdict PLACEHOLDER{LimitVerdict::Code::Reject, 0};
  if (const auto* answer = replay<LimitVerdict>()) return *answer;
  if (pending_) return PLACEHOLDER;
  if (const auto now = limits_->check_now(zone, key, burst, nodelay)) return keep(*now);
  pending_.emplace(pending_call::Check{std::string(zone), std::string(key), burst, nodelay});
  return PLACEHOLDER;
}

std::uint16_t ServiceCalls::auth_request(std::string_view uri, const HeaderMap& headers) {
  if (const auto* answer = replay<AuthStatus>()) return answer->value;
  if (pending_) return 500;
  if (const auto now = subrequests_->auth_request_now(uri, headers)) {
    return keep(AuthStatus{*now}).value;
  }
  pending_.emplace(pending_call::AuthRequest{std::string(uri), headers});
  return 500;
}

void ServiceCalls::mirror(std::string_view uri, const HeaderMap& headers) {
  // There is no answer to return, but the marker keeps a rerun from mirroring twice and holds this
  // call's place in the order.
  if (replay<Mirrored>() != nullptr) return;
  if (pending_) return;
  if (subrequests_->mirror_now(uri, headers)) {
    keep(Mirrored{});
    return;
  }
  pending_.emplace(pending_call::Mirror{std::string(uri), headers});
}

// Appends without moving next_, which start() sets back to 0. If stat() was answered and verify()
// parked, the record grows from one entry to two here and the rerun replays both.
Task<void> ServiceCalls::resolve() {
  assert(pending_);
  // Each branch awaits into a named local (the shapes GCC 12 compiles right) and records it.
  PendingCall& call = *pending_;
  if (auto* c = std::get_if<pending_call::Stat>(&call)) {
    const Stat answer = co_await fs_->stat(c->path);
    record_.emplace_back(answer);
  } else if (auto* c = std::get_if<pending_call::IsExecutable>(&call)) {
    const bool answer = co_await fs_->is_executable(c->path);
    record_.emplace_back(Executable{answer});
  } else if (auto* c = std::get_if<pending_call::Verify>(&call)) {
    std::optional<std::string_view> authorization;
    // This view points into the parked call, so pending_ must stay until the await is over.
    if (c->authorization) authorization = *c->authorization;
    const CredentialCheck answer = co_await credentials_->verify(c->user_file, authorization);
    record_.emplace_back(answer);
  } else if (auto* c = std::get_if<pending_call::Check>(&call)) {
    const LimitVerdict answer = co_await limits_->check(c->zone, c->key, c->burst, c->nodelay);
    record_.emplace_back(answer);
  } else if (auto* c = std::get_if<pending_call::AuthRequest>(&call)) {
    const std::uint16_t answer = co_await subrequests_->auth_request(c->uri, c->headers);
    record_.emplace_back(AuthStatus{answer});
  } else if (auto* c = std::get_if<pending_call::Mirror>(&call)) {
    co_await subrequests_->mirror(c->uri, c->headers);
    record_.emplace_back(Mirrored{});
  }
  pending_.reset();
  resumable_ = true;
}

}  // namespace kiv::engine::phases
