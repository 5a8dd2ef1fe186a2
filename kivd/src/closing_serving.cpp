#include "closing_serving.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "kiv/core/log.hpp"
#include "logging.hpp"

namespace kivd {
namespace {

class ClosingServer final : public ListenerServer {
 public:
  asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor acceptor,
                                    kiv::core::shutdown::Watch stop) override {
    // A stop takes precedence over a connection that is pending at the same moment.
    const kiv::core::shutdown::Callback cancel(stop, [&acceptor] {
      std::error_code ignored;
      acceptor.cancel(ignored);
    });
    while (!stop.stopped()) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) continue;
      if (ec) {
        KIV_ERROR(TARGET, "accept failed", {"err", kiv::core::log::display(ec.message())});
      }
      // The accepted socket, if any, closes here.
    }
  }

  // Nothing stays open.
  std::uint64_t active_connections() const noexcept override { return 0; }
};

}  // namespace

kiv::Expected<std::shared_ptr<ListenerServer>, std::string> ClosingServing::server_for(
    std::size_t, unsigned, asio::io_context&) const {
  return std::make_shared<ClosingServer>();
}

}  // namespace kivd
