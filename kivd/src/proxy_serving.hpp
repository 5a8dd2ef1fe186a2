#pragma once

// What a generation serves its listeners with: the serving core of kiv-proxy, one
// `ProxyServer` per listener and serving thread, over the generation's runtime snapshot and the
// material its configuration loaded.

#include <memory>

#include "generation.hpp"
#include "kiv/proxy/server/prepared.hpp"
#include "kiv/proxy/server/runtime.hpp"

namespace kivd {

class ProxyServing final : public Serving {
 public:
  // `runtime` is built once for the generation; `material` is the configuration's prepared
  // material. Both are shared by every thread of the generation.
  ProxyServing(std::shared_ptr<const kiv::proxy::server::Runtime> runtime,
               std::shared_ptr<const kiv::proxy::server::Prepared> material)
      : runtime_(std::move(runtime)), material_(std::move(material)) {}

  kiv::Expected<std::shared_ptr<ListenerServer>, std::string> server_for(
      std::size_t listener, unsigned core, asio::io_context& context) const override;

 private:
  std::shared_ptr<const kiv::proxy::server::Runtime> runtime_;
  std::shared_ptr<const kiv::proxy::server::Prepared> material_;
};

}  // namespace kivd
