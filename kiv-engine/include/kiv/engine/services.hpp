#pragma once

// The four services through which the engine asks the outside world: the file system,
// password checks, rate limits and subrequests. Request handling implements them; the engine
// suspends only while it awaits one of their answers.
//
// One object of each service serves every engine pass of a serving thread, and passes
// interleave at their awaits, so an implementation keeps no per-pass state and holds no lock
// across a suspension. Text arguments borrow from the calling pass, which awaits each call
// before it goes on: an implementation copies what it needs to keep beyond its own return.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/engine/task.hpp"
#include "kiv/engine/request.hpp"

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
  virtual Task<Stat> stat(std::string_view path) = 0;
  // Whether `path` names something this process may execute: the `-x` test of `if`, which a
  // stat's answer cannot tell. This default answers false, as an implementation that cannot
  // tell must.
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
  virtual Task<CredentialCheck> verify(
      std::string_view user_file, std::optional<std::string_view> authorization) = 0;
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
  // One `limit_req` check of `key` in the zone named `zone`.
  virtual Task<LimitVerdict> check(std::string_view zone, std::string_view key,
                                              std::uint32_t burst, bool nodelay) = 0;
};

class Subrequests {
 public:
  virtual ~Subrequests() = default;
  // Runs an authorization subrequest for `uri` with the parent's headers and answers its
  // final status.
  virtual Task<std::uint16_t> auth_request(std::string_view uri,
                                                      const HeaderMap& headers) = 0;
  // Runs a mirror subrequest and completes when it has been served; its answer is dropped.
  virtual Task<void> mirror(std::string_view uri, const HeaderMap& headers) = 0;
};

// The services of passes that must not count against limits or start subrequests: the pass
// of an authorization or mirror subrequest (which uses all three), and the pass that serves
// an upstream's "x-accel-redirect" answer (which uses NoSubrequests). They hold no state and
// answer at once.

class NoLimits final : public RateLimiter {
 public:
  // Always passes.
  Task<LimitVerdict> check(std::string_view zone, std::string_view key,
                                      std::uint32_t burst, bool nodelay) override;
};

class NoSubrequests final : public Subrequests {
 public:
  // Answers 500, so a location with `auth_request` refuses a subrequest's own pass.
  Task<std::uint16_t> auth_request(std::string_view uri,
                                              const HeaderMap& headers) override;
  // Completes at once.
  Task<void> mirror(std::string_view uri, const HeaderMap& headers) override;
};

class NoAuthCreds final : public Credentials {
 public:
  // Answers NotChecked: a subrequest never passes Basic authentication.
  Task<CredentialCheck> verify(std::string_view user_file,
                                          std::optional<std::string_view> authorization) override;
};

}  // namespace kiv::engine::phases
