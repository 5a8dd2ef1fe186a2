#pragma once

// The request engine's entry point and the order of its phases. `handle` chooses the server,
// resolves the client address, builds the request's variables, runs the server's rewrite
// phase and then the location pass: location choice, the location's rewrite phase,
// `limit_req`, Basic authentication, `auth_request`, the access rules, mirrors, `try_files`
// with index files, and the content phase. Internal redirects (a rewrite with `last`, a
// `try_files` fallback, an index file, an error page) run the location pass again one level
// deeper; a pass deeper than `MAX_REDIRECT_DEPTH` answers 500.
//
// The engine keeps no state between requests: one `Ctx` and one variable context live for
// one pass, in a `Pass` that the caller owns, and every phase borrows them from there.
//
// A pass is a plain function call: its questions to the services (a stat, a password check, a
// rate-limit check, a subrequest) are answered at once by the pass's `ServiceCalls`. When a
// service must be waited for, the run ends with a pending call and an action that means
// nothing; the caller awaits the call's resolution and runs the pass again, which replays the
// answers recorded so far (see service_calls.hpp):
//
//   Action action = handle(pass, ...);
//   while (pass.calls.pending()) {
//     co_await pass.calls.resolve();
//     action = handle(pass, ...);
//   }

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/engine/action.hpp"
#include "kiv/engine/ctx.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/service_calls.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::phases {

// Re-entries of the location pass allowed in one engine pass; the pass one deeper answers
// 500.
inline constexpr std::uint32_t MAX_REDIRECT_DEPTH = 10;
// The realm of the Basic challenge when the location names none.
inline constexpr std::string_view DEFAULT_REALM = "Restricted";

// Storage kept for FastCGI actions. Nothing in it is read: each is emptied before it is written;
// what it holds is capacity. `params` holds the last action's parameter stream, `root` its
// rendered root.
struct FastCgiStorage {
  FastCgiParams params;
  std::string script_filename;
  std::string root;
};

// The state of one engine pass that outlives it: the pass's context and its variables, as
// the pass left them (its `set` variables, the URI after rewrites, the captures), and the calls
// of its services with their record. The caller owns it (request handling keeps it in the
// request's context, where proxying and the access log read it after the pass) and may reuse
// it for the next request: each pass starts it afresh, keeping the capacity of the variables'
// buffers and of the record. `ctx` is empty until a pass has chosen its server; `vars` is set
// whenever `ctx` is.
//
// `fastcgi` is what a FastCGI action of the pass renders into: the caller gives an action's
// storage back with `reclaim` once it is done with the action, and the pass's next FastCGI
// action writes over it, so that a usual request's parameters need no allocation.
struct Pass {
  std::optional<Ctx> ctx;
  std::optional<vars::VarContext> vars;
  ServiceCalls calls;
  FastCgiStorage fastcgi;
  // The same for a proxy action's header edits, and for a file answer's path.
  HeaderEdits proxy_edits;
  std::string file_path;
};

// Gives the storage of `action`'s FastCGI parameters and script file name, of its proxy header
// edits, or of its file path (when it is such an action, bare or wrapped) back to `pass`,
// leaving them empty in `action`.
void reclaim(Pass& pass, Action& action) noexcept;

// One run of the whole answer to `request`, which arrived on the listener at position
// `listener` of `config`, with the pass's state left in `pass`. Never fails: every outcome,
// internal inconsistencies included, is an action; but when `pass.calls.pending()` afterwards
// the run had to stop at a service, and its action means nothing (see above). `pass` borrows
// `config`, `request` and the services for as long as it is read; the services must outlive a
// `resolve` of the pass too.
Action handle(Pass& pass, const ir::IrConfig& config, const RequestView& request, FileSystem& fs,
              Credentials& credentials, RateLimiter& limits, Subrequests& subrequests,
              std::size_t listener);

// One location pass at `depth` over the current URI (or the pending named location).
Action run_from_find_config(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth);

namespace try_files_outcome {

// An item was found at this file-system path.
struct Path {
  std::string path;
  friend bool operator==(const Path&, const Path&) = default;
};
// No item was found and the fallback is a URI: an internal redirect to it.
struct Uri {
  std::string uri;
  friend bool operator==(const Uri&, const Uri&) = default;
};
// No item was found and the fallback is a named location.
struct Named {
  std::string name;
  friend bool operator==(const Named&, const Named&) = default;
};
// The fallback is "=code", or a stat could not be answered and carries this status.
struct Status {
  std::uint16_t code = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace try_files_outcome

using TryFilesOutcome = std::variant<try_files_outcome::Path, try_files_outcome::Uri,
                                     try_files_outcome::Named, try_files_outcome::Status>;

// Tries the items of `op` in order under the root of `location`'s content handler (a static
// or FastCGI root; without one every item is skipped): an item ending in "/" is found when it
// names a directory, any other when it names a file.
TryFilesOutcome try_files(Ctx& ctx, vars::VarContext& vars,
                          const ir::phase::pre_content_op::TryFiles& op,
                          const ir::Location& location);

// The password file of the first `auth_basic` entry that names one.
std::optional<std::string_view> basic_auth_file(std::span<const ir::phase::AccessOp> ops) noexcept;
// The rendered realm of the first `auth_basic` entry whose realm is not empty.
std::optional<std::string> basic_auth_realm(std::span<const ir::phase::AccessOp> ops,
                                            vars::VarContext& vars);
// The rendered URI of the first `auth_request` entry.
std::optional<std::string> auth_request_uri(std::span<const ir::phase::AccessOp> ops,
                                            vars::VarContext& vars);

// Appends one "HTTP_*" parameter per request header name, in the order names first appear:
// "HTTP_" and the name in upper case with "-" as "_"; the value is every visible-text value
// of that header joined with ", ". A name holding "_" is skipped (it could pose as another
// header), and so is one whose parameter `params` already holds.
void append_http_params(FastCgiParams& params, const HeaderMap& headers);
// As above, for a caller that knows whether any parameter in `params` is named "HTTP_...":
// without one, no header's parameter is looked for among them.
void append_http_params(FastCgiParams& params, const HeaderMap& headers, bool configured_http);

}  // namespace kiv::engine::phases
