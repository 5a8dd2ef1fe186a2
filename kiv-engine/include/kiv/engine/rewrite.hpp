#pragma once

// The rewrite phase: runs a server's or a location's `set`, `rewrite`, `return`, `break` and
// `if` operations against the request's variables, and evaluates the conditions of `if`.
// The outcome tells the phase pipeline whether the request goes on in the same location,
// stops rewriting, looks for a location again with a changed URI, or is answered at once.
//
// A run changes only the variable context: the current URI (with the values that depend on
// it), the captures and `set` variables. The file tests of `if` (-f, -d, -e, -x) ask the
// file system through the pass's service calls, which answer at once.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "kiv/common/expected.hpp"
#include "kiv/engine/service_calls.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/ir/matcher.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::rewrite {

namespace outcome {

// Every operation ran and none stopped the phase.
struct Continue {
  friend bool operator==(const Continue&, const Continue&) = default;
};
// The phase stopped (`break`, or a rewrite with `break`): stay in the current location.
struct Break {
  friend bool operator==(const Break&, const Break&) = default;
};
// Look for a location again with this URI (a rewrite with `last`, or a flag-less rewrite that
// changed the URI).
struct Last {
  std::string uri;
  friend bool operator==(const Last&, const Last&) = default;
};
// Answer at once: a `return`, a redirecting rewrite, or a file test that could not be
// answered.
struct Return {
  std::uint16_t code = 0;
  std::optional<std::string> text;
  std::optional<std::string> location;
  friend bool operator==(const Return&, const Return&) = default;
};

}  // namespace outcome

using RewriteOutcome =
    std::variant<outcome::Continue, outcome::Break, outcome::Last, outcome::Return>;

// A file test of `if` that the file system could not answer (its stat was `Unavailable`).
// The run answers the request with the status it carries rather than guess: taking the file
// for absent would send `if (!-e $request_filename)` down its fallback whenever the file-I/O
// gate is full.
class FileTestError {
 public:
  explicit FileTestError(std::uint16_t status) noexcept : status_(status) {}
  // 503 when the file-I/O gate admitted no call in time, 500 when the call failed.
  std::uint16_t status() const noexcept { return status_; }
  // "file test of if could not be answered"
  std::string_view message() const noexcept;
  friend bool operator==(const FileTestError&, const FileTestError&) = default;

 private:
  std::uint16_t status_;
};

// Runs `ops` once, in order. When they all ran but a flag-less rewrite changed the URI on the
// way, the outcome is `Last` with the current URI; otherwise the outcome of `run_inner`.
//
// The file tests ask through `calls`.
RewriteOutcome run(std::span<const ir::phase::RewriteOp> ops, vars::VarContext& vars,
                   phases::ServiceCalls& calls);

// Runs `ops` once, in order, and the operations of each `if` whose condition holds, which
// share `uri_changed` (set by a flag-less rewrite that changed the URI).
RewriteOutcome run_inner(std::span<const ir::phase::RewriteOp> ops, vars::VarContext& vars,
                         phases::ServiceCalls& calls, bool& uri_changed);

// Whether `condition` holds for the request. `Not` flips the result; `All` and `Any` stop at
// the first member that decides; a match records its captures (also under `!~`); -f holds for
// a file, -d for a directory, -e for either or for a path the system refused to open, -x
// when the file system says the path is executable. Fails only when a stat was `Unavailable`.
Expected<bool, FileTestError> eval(const ir::matcher::Condition& condition, vars::VarContext& vars,
                                   phases::ServiceCalls& calls);

// The same without a file system, where no request pass is at hand (the `if=` of an access
// log, which tests a variable): file tests do not hold there.
bool eval(const ir::matcher::Condition& condition, vars::VarContext& vars);

}  // namespace kiv::engine::rewrite
