#pragma once

// What the serving threads run until they serve HTTP: every connection is accepted and closed
// at once, so that a client learns at once that nothing is served here instead of waiting in
// a queue that nobody takes from.

#include "generation.hpp"

namespace kivd {

class ClosingServing final : public Serving {
 public:
  kiv::Expected<std::shared_ptr<ListenerServer>, std::string> server_for(
      std::size_t listener, unsigned core, asio::io_context& context) const override;
};

}  // namespace kivd
