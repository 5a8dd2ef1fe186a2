#include "kiv/engine/ctx.hpp"

namespace kiv::engine::phases {

const ir::Server* Ctx::server() const noexcept {
  // The reference is the server's position in a validated model; a model whose servers
  // are out of that order is still searched by identifier rather than misread.
  const auto& servers = config.servers;
  if (server_ref < servers.size() && servers[server_ref].id == server_ref) {
    return &servers[server_ref];
  }
  for (const auto& s : servers) {
    if (s.id == server_ref) return &s;
  }
  return nullptr;
}

}  // namespace kiv::engine::phases
