#pragma once

// The context of one engine pass: the request, the configuration that serves it, the calls of
// its services, and the few facts the phases share while the pass runs. Built afresh by each
// run of `handle` in the caller's `Pass`; the phases hold it by reference.

#include <cstdint>
#include <string>

#include "kiv/common/socket_addr.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/engine/service_calls.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::engine::phases {

struct FastCgiStorage;
class HeaderEdits;

struct Ctx {
  Ctx(const ir::IrConfig& config, const RequestView& request, ServiceCalls& calls) noexcept
      : client(request.peer), config(config), request(request), calls(calls) {}

  // The server chosen for the request, found by `server_ref`; null when the configuration
  // has no server with that reference.
  const ir::Server* server() const noexcept;

  // The client after real-IP resolution, with the port of the connected peer.
  common::SocketAddr client;
  const ir::IrConfig& config;  // of the generation that accepted the connection
  const RequestView& request;
  // Every question the pass asks of its services.
  ServiceCalls& calls;
  // The longest delay any `limit_req` check of the pass asked for.
  std::uint64_t max_delay_ms = 0;
  ir::ServerRef server_ref = 0;
  // Set once an `error_page` entry matched: every later error status of the pass is answered
  // plainly, so an error page is used at most once per pass.
  bool error_page_used = false;
  // What a FastCGI action renders into: the pass's kept storage; null for a context made
  // without a pass, whose actions allocate their own.
  FastCgiStorage* fastcgi = nullptr;
  // What a proxy action's header edits are written into, likewise.
  HeaderEdits* proxy_edits = nullptr;
  // What a file answer's path is written into, likewise.
  std::string* file_path = nullptr;
};

}  // namespace kiv::engine::phases
