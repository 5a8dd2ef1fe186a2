#pragma once

// The four services through which the engine asks the outside world: the file system,
// password checks, rate limits and subrequests. Request handling implements them.
//
// Each question has two forms. The immediate one (`stat_now`, `check_now`, ...) answers on the
// spot, or answers nothing when the answer must be waited for; it must then have done nothing
// at all, since the question is asked again through the other form. The awaitable one (`stat`,
// `check`, ...) is awaited only for such a question, and answers it in full. An engine pass asks
// the immediate form only (through `ServiceCalls`), so a pass whose services answer at once runs
// from start to end as plain calls; request handling awaits the other form between the runs of
// a pass that had to wait.
//
// One object of each service serves every engine pass of a serving thread, and passes
// interleave while one of them awaits, so an implementation keeps no per-pass state and holds no
// lock across a suspension. Text arguments borrow from the caller, which keeps them until the
// call has answered (the awaitable form's until it completes): an implementation copies what it
// needs beyond that.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/engine/request.hpp"
#include "kiv/engine/task.hpp"

namespace kiv::engine::phases {

// The answer to a file-system question.
class Stat {
 public:
  enum class Tag : std::uint16_t {
    File = 0,  // a file that can be served: a regular file, or anything not a directory
    Directory = 1,
    NotFound = 2,     // absent, or any failure other than a refused permission
    Forbidden = 3,    // the operating system refused access
    Unavailable = 4,  // the question could not be answered in time; carries the status
  };

  static constexpr Stat file() noexcept { return Stat(Tag::File, 0); }
  static constexpr Stat directory() noexcept { return Stat(Tag::Directory, 0); }
  static constexpr Stat not_found() noexcept { return Stat(Tag::NotFound, 0); }
  static constexpr Stat forbidden() noexcept { return Stat(Tag::Forbidden, 0); }
  // 503 when the file-I/O gate admitted no call in time, 500 when the call failed or ran out
  // of time.
  static constexpr Stat unavailable_with(std::uint16_t status) noexcept {
    return Stat(Tag::Unavailable, status);
  }

  constexpr Tag tag() const noexcept { return tag_; }
  constexpr bool is_file() const noexcept { return tag_ == Tag::File; }
  constexpr bool is_dir() const noexcept { return tag_ == Tag::Directory; }
  constexpr bool unavailable() const noexcept { return tag_ == Tag::Unavailable; }
  // The status to answer with when unavailable(); 0 otherwise.
  constexpr std::uint16_t status() const noexcept { return status_; }

  friend constexpr bool operator==(const Stat&, const Stat&) = default;

 private:
  constexpr Stat(Tag tag, std::uint16_t status) noexcept : tag_(tag), status_(status) {}

  Tag tag_;
  std::uint16_t status_;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // What `path` is. A path that ends in "/" asks about a directory. The engine serves a file
  // only at a path whose last stat in the pass answered File, so the implementation may keep
  // the file it opened to answer and hand it to request handling.
  virtual std::optional<Stat> stat_now(std::string_view path) = 0;
  virtual Task<Stat> stat(std::string_view path) = 0;
  // Whether `path` names something this process may execute: the `-x` test of `if`, which a
  // stat's answer cannot tell. These defaults answer false at once, as an implementation that
  // cannot tell must.
  virtual std::optional<bool> is_executable_now(std::string_view path);
  virtual Task<bool> is_executable(std::string_view path);
};

// The outcome of a Basic-authentication check, as the access rules read it.
enum class CredentialCheck : std::uint8_t {
  NotChecked = 0,  // no password file applies (never counts as accepted)
  Accepted = 1,
  Rejected = 2,  // missing, malformed or wrong credentials
};

class Credentials {
 public:
  virtual ~Credentials() = default;
  // Checks `authorization` (the request's "authorization" header value, present only when it
  // is visible text) against the password file loaded for `user_file`.
  virtual std::optional<CredentialCheck> verify_now(
      std::string_view user_file, std::optional<std::string_view> authorization) = 0;
  virtual Task<CredentialCheck> verify(std::string_view user_file,
                                       std::optional<std::string_view> authorization) = 0;
};

struct LimitVerdict {
  enum class Code : std::uint8_t {
    Pass = 0,
    Delay = 1,  // pass after `delay_ms`
    Reject = 2,
  };
  Code code = Code::Pass;
  std::uint64_t delay_ms = 0;
  friend bool operator==(const LimitVerdict&, const LimitVerdict&) = default;
};

class RateLimiter {
 public:
  virtual ~RateLimiter() = default;
  // One `limit_req` check of `key` in the zone named `zone`. A check counts the request
  // against the zone, so the engine asks it once per `limit_req` of a pass.
  virtual std::optional<LimitVerdict> check_now(std::string_view zone, std::string_view key,
                                                std::uint32_t burst, bool nodelay) = 0;
  virtual Task<LimitVerdict> check(std::string_view zone, std::string_view key, std::uint32_t burst,
                                   bool nodelay) = 0;
};

class Subrequests {
 public:
  virtual ~Subrequests() = default;
  // Runs an authorization subrequest for `uri` with the parent's headers and answers its
  // final status.
  virtual std::optional<std::uint16_t> auth_request_now(std::string_view uri,
                                                        const HeaderMap& headers) = 0;
  virtual Task<std::uint16_t> auth_request(std::string_view uri, const HeaderMap& headers) = 0;
  // Runs a mirror subrequest and completes when it has been served; its answer is dropped.
  // The immediate form answers whether it completed.
  virtual bool mirror_now(std::string_view uri, const HeaderMap& headers) = 0;
  virtual Task<void> mirror(std::string_view uri, const HeaderMap& headers) = 0;
};

// The services of passes that must not count against limits or start subrequests: the pass
// of an authorization or mirror subrequest (which uses all three), and the pass that serves
// an upstream's "x-accel-redirect" answer (which uses NoSubrequests). They hold no state and
// answer at once.

class NoLimits final : public RateLimiter {
 public:
  // Always passes.
  std::optional<LimitVerdict> check_now(std::string_view zone, std::string_view key,
                                        std::uint32_t burst, bool nodelay) override;
  Task<LimitVerdict> check(std::string_view zone, std::string_view key, std::uint32_t burst,
                           bool nodelay) override;
};

class NoSubrequests final : public Subrequests {
 public:
  // Answers 500, so a location with `auth_request` refuses a subrequest's own pass.
  std::optional<std::uint16_t> auth_request_now(std::string_view uri,
                                                const HeaderMap& headers) override;
  Task<std::uint16_t> auth_request(std::string_view uri, const HeaderMap& headers) override;
  // Completes at once.
  bool mirror_now(std::string_view uri, const HeaderMap& headers) override;
  Task<void> mirror(std::string_view uri, const HeaderMap& headers) override;
};

class NoAuthCreds final : public Credentials {
 public:
  // Answers NotChecked: a subrequest never passes Basic authentication.
  std::optional<CredentialCheck> verify_now(std::string_view user_file,
                                            std::optional<std::string_view> authorization) override;
  Task<CredentialCheck> verify(std::string_view user_file,
                               std::optional<std::string_view> authorization) override;
};

}  // namespace kiv::engine::phases
