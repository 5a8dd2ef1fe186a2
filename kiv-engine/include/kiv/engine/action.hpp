#pragma once

// The engine's answer to one request: one value that request handling executes. The engine
// renders into it everything the execution needs (header values, targets, parameters), so
// executing it needs no variable context. The location's tables (types, default type,
// redirect rules, hidden headers) are pointed to, never null, in the generation's model or the
// model's shared defaults: both outlive every request of the generation, so an action holds
// them without a reference count of its own, and must not outlive its generation.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/body_filters.hpp"
#include "kiv/engine/cache_decision.hpp"
#include "kiv/engine/fastcgi_params.hpp"
#include "kiv/engine/header_edit.hpp"
#include "kiv/engine/headers.hpp"
#include "kiv/engine/proxy_destination.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/phase.hpp"

namespace kiv::engine::phases {

// The gzip and sub_filter settings that apply to a body: the location's own, viewed in the
// model, with the sub filter's texts rendered for the request.
using engine::BodyFilters;

struct Action {
  // A response the engine made: a `return`, a redirect, an error status.
  struct Respond {
    std::uint16_t status = 200;
    HeaderList headers;  // added by `add_header`, `expires`, a challenge, ... in order
    BodyFilters filters;
    std::optional<std::string> text;      // the body of `return code text`
    std::optional<std::string> location;  // the redirect target
    // The type of `text`: "text/plain" without a location, else the location's default type.
    const std::string* default_type = ir::text_plain_type().get();
    const ir::TypeTable* types = ir::empty_type_table().get();
    ir::RedirectPolicy redirect;
    // Why the engine refused to pass the request on, for the request-time error log: set only
    // on the 500 answer to a value that would have carried a control byte into a header or an
    // upstream request (the engine itself cannot log).
    std::optional<std::string> reason;
  };

  // A static file. `path` is the path whose last stat in the pass answered File, so request
  // handling serves the file it opened then.
  struct File {
    std::string path;
    HeaderList headers;
    BodyFilters filters;
    std::optional<std::uint32_t> max_ranges;  // 0 switches byte ranges off
    const std::string* default_type = ir::text_plain_type().get();
    const ir::TypeTable* types = ir::empty_type_table().get();
    ir::IfModifiedSince if_modified_since = ir::IfModifiedSince::Exact;
  };

  // A directory listing.
  struct Autoindex {
    std::string dir;  // file-system path of the directory
    std::string uri;  // the URI served; ends in "/"
    HeaderList headers;
    BodyFilters filters;
  };

  // The inner action, after a wait that a `limit_req` check asked for. Made only at the top
  // of the engine pass.
  struct Delayed {
    std::unique_ptr<Action> inner;
    std::uint64_t delay_ms = 0;
  };

  // The inner action (the answer of an error page) with its status replaced.
  struct WithStatus {
    std::unique_ptr<Action> inner;
    std::uint16_t status = 0;
  };

  // Forward the request to an upstream.
  struct Proxy {
    ProxyDestination destination;
    HeaderEdits header_edits;
    HeaderList headers;  // added to the client response
    std::optional<CacheDecision> cache;
    ir::Limits limits;  // body size, time-outs and next-upstream settings
    bool pass_request_body = true;
    bool intercept_errors = false;
    const ir::RedirectRules* redirects = ir::empty_redirect_rules().get();
    const ir::HeaderNames* hidden_headers = ir::empty_header_names().get();
  };

  // Send the request to a FastCGI application.
  struct FastCgi {
    FastCgiParams params;  // rendered, in order, final: the stream sent as it stands
    HeaderList headers;    // added to the client response
    ir::phase::FastCgiTarget target;
    std::optional<std::string> script_filename;
    // The rendered key of a group that balances by `hash`.
    std::optional<std::string> hash_key;
    common::IpAddr client;  // after real-IP resolution
    ir::Limits limits;      // body size and time-outs
    bool pass_request_body = true;
    const ir::HeaderNames* hidden_headers = ir::empty_header_names().get();
  };

  using Kind = std::variant<Respond, File, Autoindex, Delayed, WithStatus, Proxy, FastCgi>;

  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Action> && std::constructible_from<Kind, T&&>)
      Action(T&& value)
      : kind(std::forward<T>(value)) {}  // NOLINT: implicit, like the variant

  Kind kind;
};

// A Respond with `status` and `headers`; no filters, text or location, "text/plain", no type
// list and the default redirect policy.
Action respond(std::uint16_t status, HeaderList headers);

// A Respond with `status`, `text` and redirect `location`, and otherwise as `respond`.
Action finish_respond(std::uint16_t status, std::optional<std::string> text,
                      std::optional<std::string> location);

// The redirect policy that presents `action`: a Respond's own, a wrapper's inner action's,
// and the default policy for every other action.
ir::RedirectPolicy redirect_policy(const Action& action) noexcept;

// An action with its wrappers taken off, as request handling executes it.
struct Unwrapped {
  ir::RedirectPolicy redirect;          // taken before the wrappers are removed
  std::uint64_t delay_ms = 0;           // wait this long first; 0 is no wait
  std::optional<std::uint16_t> status;  // the status that replaces the response's
  Action action = respond(500, {});     // never a wrapper
};

// Removes a Delayed, then a WithStatus, at most one of each and in that order. A wrapper left
// after that (which the engine never makes) becomes a plain 500 answer.
Unwrapped unwrap(Action action);

// What `unwrap` finds, pointed to where it stands in `action` instead of moved out of it:
// request handling executes a large action in place.
struct UnwrappedView {
  Action* action = nullptr;  // never a wrapper; null for the plain 500
  std::uint64_t delay_ms = 0;
  std::optional<std::uint16_t> status;
};
UnwrappedView unwrap_in_place(Action& action) noexcept;

}  // namespace kiv::engine::phases
