// Host header values come straight from clients. A usable host comes back without control
// bytes, spaces, DEL, "/", ASCII capitals or empty labels, never empty; checking it again
// gives it back unchanged. Choosing a server for any host text answers a server bound to the
// listener.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/engine/router.hpp"
#include "kiv/ir/model.hpp"

namespace {

const kiv::ir::IrConfig& servers() {
  static const kiv::ir::IrConfig config = [] {
    namespace sn = kiv::ir::server_name;
    kiv::ir::IrConfig c;
    c.listeners.resize(2);
    const char* names[] = {"example.com", ".example.org", "www.example.", "[::1]"};
    for (kiv::ir::ServerRef i = 0; i < 4; ++i) {
      kiv::ir::Server server;
      server.id = i;
      server.listeners.push_back(i % 2);
      const std::string_view name = names[i];
      if (name.front() == '.') {
        server.names.emplace_back(sn::LeadingWildcard{std::string(name)});
      } else if (name.back() == '.') {
        server.names.emplace_back(sn::TrailingWildcard{std::string(name)});
      } else {
        server.names.emplace_back(sn::Exact{std::string(name)});
      }
      auto regex = kiv::ir::pattern::Pattern::config("^a[0-9]*\\.", i == 3);
      if (!regex) std::abort();
      server.names.emplace_back(sn::Regex{std::move(*regex)});
      server.names.emplace_back(sn::CatchAll{});
      c.servers.push_back(std::move(server));
    }
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::size_t listener = 0; listener < 3; ++listener) {
    const auto chosen = kiv::engine::router::select_server(servers(), listener, input);
    if (listener == 2) {
      if (chosen) std::abort();
    } else if (!chosen || servers().servers.at(*chosen).listeners.front() != listener) {
      std::abort();
    }
  }

  const auto host = kiv::engine::router::validate_host(input);
  if (!host) return 0;
  if (host->empty() || host->find("..") != std::string::npos) std::abort();
  for (const char c : *host) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b == 0x7F || c == '/' || (c >= 'A' && c <= 'Z')) std::abort();
  }
  const auto again = kiv::engine::router::validate_host(*host);
  if (!again) std::abort();
  if (*again != *host) std::abort();
  return 0;
}
