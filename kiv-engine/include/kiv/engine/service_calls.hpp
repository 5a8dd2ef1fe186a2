#pragma once

// The service calls of one engine pass, answered at once, so that a pass is a plain function.
//
// Every question a pass asks of its services (a stat, a password check, a `limit_req` check,
// a subrequest) goes through this object, which answers it on the spot: from its record when
// the pass runs again, else through the service's immediate form. When that form says the
// answer must be waited for, the question is kept, with copies of its arguments, as the pass's
// pending call, and from then on the run is void: that question and every later one answer a
// placeholder at once, ask no service and record nothing, and the caller drops the run's action.
// The caller then awaits `resolve`, which asks the pending question through the service's
// awaitable form and appends the answer to the record, and runs the pass again from its start.
// The run answers the recorded questions from the record, in order, and goes on past them.
//
// A pass is a deterministic function of the request, the configuration and the answers of its
// services, so each run asks the recorded questions again in the same order, and the run that
// ends without a pending call is the very pass that awaiting each answer in place would have
// made. Each question is put to a service once per request, however often the pass runs: a
// `limit_req` check counts once and a subrequest runs once.
//
// Lifecycle: one per `Pass`, owned by whoever owns the pass (request handling keeps it in the
// request's context). `handle` starts each run (`start`); the record carries over to the next
// run only after a `resolve` that completed, so a pass started afresh (the next request, or one
// whose resolution was given up) starts with an empty record. The record keeps its capacity
// across requests. Used on one thread; the services it was started with must outlive the run
// and any `resolve` that follows it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/engine/request.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/task.hpp"

namespace kiv::engine::phases {

// A question that must be waited for, with what it borrowed copied (the header maps stay views
// of the request, which outlives its pass).
namespace pending_call {

struct Stat {
  std::string path;
};
struct IsExecutable {
  std::string path;
};
struct Verify {
  std::string user_file;
  std::optional<std::string> authorization;
};
struct Check {
  std::string zone;
  std::string key;
  std::uint32_t burst = 0;
  bool nodelay = false;
};
struct AuthRequest {
  std::string uri;
  HeaderMap headers;
};
struct Mirror {
  std::string uri;
  HeaderMap headers;
};

}  // namespace pending_call

using PendingCall =
    std::variant<pending_call::Stat, pending_call::IsExecutable, pending_call::Verify,
                 pending_call::Check, pending_call::AuthRequest, pending_call::Mirror>;

class ServiceCalls {
 public:
  ServiceCalls() = default;
  // The pass's context refers to it.
  ServiceCalls(const ServiceCalls&) = delete;
  ServiceCalls& operator=(const ServiceCalls&) = delete;

  // Starts a run over these services: over the record when a `resolve` completed since the
  // last start, else with the record emptied.
  void start(FileSystem& fs, Credentials& credentials, RateLimiter& limits,
             Subrequests& subrequests) noexcept;

  // The questions of the phases, as their services define them. Once the run is void they
  // answer placeholders that end the pass soon: Unavailable (500), false, Rejected, Reject,
  // 500, and nothing for a mirror.
  Stat stat(std::string_view path);
  bool is_executable(std::string_view path);
  CredentialCheck verify(std::string_view user_file, std::optional<std::string_view> authorization);
  LimitVerdict check(std::string_view zone, std::string_view key, std::uint32_t burst,
                     bool nodelay);
  std::uint16_t auth_request(std::string_view uri, const HeaderMap& headers);
  void mirror(std::string_view uri, const HeaderMap& headers);

  // Whether the run met a question that must be waited for: its action means nothing, and the
  // pass must run again after `resolve`.
  bool pending() const noexcept { return pending_.has_value(); }
  const PendingCall* pending_call() const noexcept { return pending_ ? &*pending_ : nullptr; }

  // Asks the pending question through its service's awaitable form and records the answer.
  // Only while `pending()`. Borrows this object until it completes; if it is given up before
  // that, the pass can only start afresh.
  Task<void> resolve();

  // Forgets the record and any pending question, keeping the record's capacity.
  void clear() noexcept;

  // The answers recorded for the request so far.
  std::size_t recorded() const noexcept { return record_.size(); }

 private:
  struct Executable {
    bool value = false;
  };
  struct AuthStatus {
    std::uint16_t value = 0;
  };
  struct Mirrored {};
  using Answer =
      std::variant<Mirrored, Stat, Executable, CredentialCheck, LimitVerdict, AuthStatus>;

  // The next recorded answer when it is of type T (it always is: a run asks the recorded
  // questions again in order), moving past it; null past the record.
  template <class T>
  const T* replay() noexcept;
  // Records an immediate answer.
  template <class T>
  T keep(T answer);

  FileSystem* fs_ = nullptr;
  Credentials* credentials_ = nullptr;
  RateLimiter* limits_ = nullptr;
  Subrequests* subrequests_ = nullptr;
  std::vector<Answer> record_;
  std::size_t next_ = 0;  // the record's answer for the run's next question
  std::optional<PendingCall> pending_;
  // Set when `resolve` recorded its answer; the next start keeps the record.
  bool resumable_ = false;
};

}  // namespace kiv::engine::phases
