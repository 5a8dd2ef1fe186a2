#pragma once

// Authorization (`auth_request`) and mirror (`mirror`) subrequests: the engine's subrequest
// service for the main pass of a client request.
//
// A subrequest is a GET for a URI the engine gives, with the parent's request headers and no
// body, run through the engine again on the parent's listener and host, marked internal, with
// the real file system but without password checks, rate limits or further subrequests. Of its
// answer only a status is wanted: engine-made answers give theirs, files and listings count as
// 200 unread, and FastCGI and proxy destinations are contacted for real; a proxied subrequest
// makes one try on a connection of its own, and every failure on that road is 500. Nothing of
// it reaches the client, the access log or the error log.
//
// Lifecycle: every request context holds one `Authorizer`; request handling binds it to its
// server, client address and host once the host has been checked, and hands it to the request's
// main engine pass. It borrows what it is bound to for as long as that pass and the waits for
// its services run, in the request's task on its serving thread; the next binding replaces it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/task.hpp"

namespace kiv::proxy::server {

class ProxyServer;

// What a subrequest runs for: an authorization, whose status the engine reads, or a mirror,
// whose status nobody reads and which must not hold its parent up for longer than its own
// upstream time-outs allow.
enum class SubrequestKind : std::uint8_t { Authorization, Mirror };

class Authorizer final : public engine::phases::Subrequests {
 public:
  // Serves the subrequests of a request from `client` for `host` (its checked host) to
  // `server`. Borrows all three.
  void bind(ProxyServer& server, const common::SocketAddr& client, std::string_view host) noexcept;

  // Every subrequest waits (for its own engine pass at least), so the immediate forms answer
  // nothing and do nothing.
  std::optional<std::uint16_t> auth_request_now(std::string_view uri,
                                                const engine::phases::HeaderMap& headers) override;
  engine::Task<std::uint16_t> auth_request(std::string_view uri,
                                           const engine::phases::HeaderMap& headers) override;
  bool mirror_now(std::string_view uri, const engine::phases::HeaderMap& headers) override;
  engine::Task<void> mirror(std::string_view uri,
                            const engine::phases::HeaderMap& headers) override;

 private:
  ProxyServer* server_ = nullptr;
  common::SocketAddr client_;
  std::string_view host_;
};

// The credentials service of a subrequest's engine pass: no password is checked, and Basic
// authentication never refuses a subrequest. The engine's access rules ask for acceptance
// wherever a password file applies, so this answers Accepted without looking at anything.
class NoAuthCreds final : public engine::phases::Credentials {
 public:
  std::optional<engine::phases::CredentialCheck> verify_now(
      std::string_view user_file, std::optional<std::string_view> authorization) override;
  engine::Task<engine::phases::CredentialCheck> verify(
      std::string_view user_file, std::optional<std::string_view> authorization) override;
};

// A subrequest URI taken apart at its first "?", as it is: no decoding, no normalization.
struct SubrequestUri {
  std::string_view path;
  std::string_view query;  // empty when there is no "?"
};
SubrequestUri split_subrequest_uri(std::string_view uri) noexcept;

// The status of a subrequest whose engine pass answered `action`, when no destination has to
// be contacted for it: an engine-made answer's status, a replacement status (its answer not
// carried out), 200 for anything else that is not a proxy or FastCGI destination.
std::optional<std::uint16_t> settled_status(const engine::phases::Action& action) noexcept;

}  // namespace kiv::proxy::server
