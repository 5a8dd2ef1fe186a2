#include "kiv/proxy/server/request_service.hpp"

#include <atomic>

#include "kiv/proxy/server/responses.hpp"

namespace kiv::proxy::server {
namespace {

std::atomic<std::uint64_t> CONNECTION_SERIAL{0};

}  // namespace

std::uint64_t next_connection_id() noexcept {
  return CONNECTION_SERIAL.fetch_add(1, std::memory_order_relaxed) + 1;
}

http::Task<void> RequestService::serve(http::Request& request, http::Response& response) {
  phase_.writing();
  stub::request_started();
  const std::uint64_t n = ++request_count_;
  if (options_.client_cert_error) {
    // Every request of the connection gets this answer and nothing else happens for it.
    bad_request(*options_.client_cert_error, response);
    co_return;
  }
  RequestMeter meter;
  meter.conn_id = options_.conn_id;
  meter.request_no = n;
  meter.head_len = request.head.length;
  meter.start_ms = now_unix_ms();
  MatchedScope scope;
  co_await server_->handle_request(request, options_.connection, scope, meter, response);
  if (options_.keepalive_limit != 0 && n >= options_.keepalive_limit) {
    response.headers.set("connection", "close");
  }
  phase_.idle();
}

}  // namespace kiv::proxy::server
