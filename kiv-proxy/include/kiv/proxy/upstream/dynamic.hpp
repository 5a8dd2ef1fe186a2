#pragma once

// The upstream group of a proxied request whose target names a host only at request time: the
// host is resolved through the location's run-time resolver and every address becomes an
// endpoint of a group made for this one request, with a state and slot number of its own.
//
// Nothing of such a group outlives its request: names come from clients, so no balancer
// state, pooled connection or other per-name entry may accumulate for them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/server/upstreams.hpp"

namespace kiv::proxy::upstream {

using server::RuntimeState;
using server::UpstreamState;

// A group made for one request.
struct OneOffGroup {
  ir::Upstream group;
  std::shared_ptr<const UpstreamState> state;
};

// Why no group could be made: the status to answer and the error-log line.
struct DynamicFailure {
  std::uint16_t status = 502;
  std::string message;
};

// The group of `host_text` (a rendered host, possibly with ":port"; the scheme's
// `default_port` otherwise), resolved with the resolver of `settings`.
http::Task<kiv::Expected<OneOffGroup, DynamicFailure>> resolve_dynamic(
    const RuntimeState& runtime, std::string host_text,
    std::optional<ir::phase::ResolverConfig> settings, std::uint16_t default_port);

}  // namespace kiv::proxy::upstream
