// The host a request names comes from its Host header or its target, both straight from
// clients. A request head that parses gives either a refusal or a host that the engine's own
// check keeps as it is: lower case, without port, with no byte a host cannot hold. The parts
// of the target always lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/engine/router.hpp"
#include "kiv/http/request_head.hpp"
#include "kiv/proxy/server/handle.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kiv::http::RequestHeadParser parser;
  if (parser.parse(input) != kiv::http::RequestHeadParser::Status::Complete) return 0;
  const kiv::http::RequestHead& head = parser.head();

  const kiv::proxy::server::TargetParts parts = kiv::proxy::server::split_target(head.target);
  if (!inside(parts.authority, head.target) || !inside(parts.path, head.target)) std::abort();
  if (parts.query && !inside(*parts.query, head.target)) std::abort();

  const auto host = kiv::proxy::server::validate_client_host(head);
  if (!host) return 0;
  if (host->empty()) return 0;
  for (const char c : *host) {
    const auto b = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || b < 0x21 || b == 0x7f || c == '/') std::abort();
  }
  if (kiv::engine::router::validate_host(*host) != *host) std::abort();
  return 0;
}
