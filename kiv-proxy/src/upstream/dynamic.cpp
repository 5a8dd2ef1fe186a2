#include "kiv/proxy/upstream/dynamic.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "kiv/engine/health.hpp"
#include "kiv/proxy/upstream/request_head.hpp"
#include "kiv/resolver/runtime.hpp"

namespace kiv::proxy::upstream {

using server::next_slot;
using server::RuntimeState;
using server::UpstreamState;

http::Task<kiv::Expected<OneOffGroup, DynamicFailure>> resolve_dynamic(
    const RuntimeState& runtime, std::string host_text,
    std::optional<ir::phase::ResolverConfig> settings, std::uint16_t default_port) {
  const Authority authority = split_authority(host_text, default_port);
  if (authority.host.empty()) {
    co_return std::unexpected(DynamicFailure{
        500, host_text.empty() ? std::string("invalid URL prefix in \"http://\"")
                               : fmt::format("no host in upstream \"{}\"", host_text)});
  }
  const std::string host(authority.host);
  const std::shared_ptr<resolver::runtime::Resolver> resolver = runtime.resolver_for(settings);
  // The resolver's operations run on the generic executor; this request's thread runs them.
  const http::Executor executor = co_await asio::this_coro::executor;
  auto answer = co_await asio::co_spawn(asio::any_io_executor(executor),
                                        resolver::runtime::resolve_maybe(resolver.get(), host),
                                        http::use_task);
  if (!answer) co_return std::unexpected(DynamicFailure{502, answer.error().message()});

  OneOffGroup made;
  made.group.name = host;
  made.group.policy = ir::lb_policy::RoundRobin{};
  made.group.keepalive = 0;
  for (const common::SocketAddr& addr : answer->socket_addrs(authority.port)) {
    ir::Endpoint endpoint;
    endpoint.addr = addr;
    endpoint.weight = 1;
    // Failures count only within the request: the group goes with it.
    endpoint.max_fails = 0;
    endpoint.fail_timeout_secs = 10;
    made.group.endpoints.push_back(endpoint);
  }
  made.state = std::make_shared<const UpstreamState>(UpstreamState{
      std::move(host_text), engine::health::UpstreamHealth::for_upstream(made.group.endpoints),
      next_slot()});
  co_return made;
}

}  // namespace kiv::proxy::upstream
