#include "kiv/proxy/server/request_service.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "kiv/proxy/server/responses.hpp"

namespace kiv::proxy::server {
namespace {

std::atomic<std::uint64_t> CONNECTION_SERIAL{0};

// The host the log facts hold when no access log will read them.
const HostCheck UNLOGGED_HOST = HostCheck(std::unexpected(std::string_view()));

}  // namespace

std::uint64_t next_connection_id() noexcept {
  return CONNECTION_SERIAL.fetch_add(1, std::memory_order_relaxed) + 1;
}

void RequestService::stand_aside() noexcept {
  if (aside_) return;
  aside_ = true;
  server_->live()->fetch_sub(1, std::memory_order_relaxed);
}

void RequestService::stand_in() noexcept {
  if (!aside_) return;
  aside_ = false;
  server_->live()->fetch_add(1, std::memory_order_relaxed);
}

http::Task<void> RequestService::serve(http::Request& request, http::Response& response) {
  stand_in();
  phase_.writing();
  stub::request_started();
  const std::uint64_t n = ++request_count_;
  if (options_.client_cert_error) {
    // Every request of the connection gets this answer and nothing else happens for it.
    bad_request(*options_.client_cert_error, response);
    co_return;
  }
  // The handling time is for the access log alone; the logs a server writes to are fixed when
  // it is made, so without any the clock is not read for it.
  const auto& logs = server_->access_logs();
  const bool logging = logs && !logs->empty();
  const auto start =
      logging ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  // One context for the request's handling and its log line; the target is taken apart and
  // the host checked once for both.
  RequestCtx::Lease lease = RequestCtx::acquire();
  RequestCtx& rc = *lease;
  rc.connection = &options_.connection;
  rc.target = split_target(request.head.target);
  rc.host = validate_client_host(request.head, rc.target);
  // Of the log facts, request handling reads only the head's length; without access logs the
  // host is not copied into them for lines that are never written.
  const HostCheck& logged_host = logging ? rc.host : UNLOGGED_HOST;
  LogFacts::capture_into(rc.log, request.head, options_.connection.peer, logged_host, rc.target);
  RequestMeter& meter = rc.meter;
  meter.conn_id = options_.conn_id;
  meter.request_no = n;
  meter.head_len = rc.log.head_len;
  meter.start_ms = now_unix_ms();
  // A file that an earlier request's lookup left open is never served to this one.
  forget_opened();
  {
    // The turns of the loop this request runs on bound what its lookups may reuse.
    const http::Executor executor = co_await asio::this_coro::executor;
    bind_file_turns(asio::query(executor, asio::execution::context));
  }
  co_await server_->handle_request(request, rc, response);
  // What handling read of the body, whether or not it counted it itself.
  meter.body_len = std::max(meter.body_len, request.body.bytes_read());
  // The line is rendered from the head before the engine sends any of the body, and before the
  // keep-alive limit below adds its "connection: close", which the line does not count.
  if (logging) {
    server_->log_access(rc, response, std::chrono::steady_clock::now() - start);
    accesslog::AccessLogs::flush_soon(logs, co_await asio::this_coro::executor);
  }
  if (options_.keepalive_limit != 0 && n >= options_.keepalive_limit) {
    response.headers.set("connection", "close");
  }
  phase_.idle();
}

}  // namespace kiv::proxy::server
