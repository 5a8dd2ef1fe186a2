#pragma once

// The per-request service of a connection: what the HTTP engine calls for every request whose
// head it has read. It numbers the request, answers 400 on a connection whose client
// certificate was refused, hands the request to request handling with its meter and scope,
// and asks for the connection to close once it has served `keepalive_requests`.
//
// Lifecycle: made by connection serving for one connection, on its serving thread, and used
// there only; it lives as long as the connection's serving task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kiv/http/message.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/stub.hpp"

namespace kiv::proxy::server {

// A process-wide serial number: 1 for the first connection, never repeated.
std::uint64_t next_connection_id() noexcept;

class RequestService final : public http::Handler {
 public:
  struct Options {
    ConnectionFacts connection;
    // The reason shown on every answer when the client certificate was refused.
    std::optional<std::string_view> client_cert_error;
    std::uint64_t conn_id = 0;
    std::uint64_t keepalive_limit = 0;  // requests; 0: no limit
    // Requests the connection started before this service took it over (it was parked).
    std::uint64_t served = 0;
  };

  RequestService(std::shared_ptr<ProxyServer> server, Options options)
      : server_(std::move(server)), options_(options), request_count_(options.served) {}
  RequestService(const RequestService&) = delete;
  RequestService& operator=(const RequestService&) = delete;
  ~RequestService() override { stand_in(); }

  http::Task<void> serve(http::Request& request, http::Response& response) override;

  // Requests that have started on the connection.
  std::uint64_t request_count() const noexcept { return request_count_; }
  const ConnPhase& phase() const noexcept { return phase_; }
  const std::shared_ptr<ProxyServer>& server() const noexcept { return server_; }
  std::uint64_t conn_id() const noexcept { return options_.conn_id; }

  // After its generation's stop, a connection that has not started a request no longer counts
  // among the server's open connections, so that a client that stays silent does not hold the
  // stop: the serving thread ends (closing it) once the counted ones have. Should a request
  // come first, the connection counts again until it ends. Idempotent.
  void stand_aside() noexcept;

 private:
  void stand_in() noexcept;

  std::shared_ptr<ProxyServer> server_;
  const Options options_;
  std::uint64_t request_count_ = 0;
  ConnPhase phase_;
  bool aside_ = false;  // stand_aside() took this connection out of the count
};

}  // namespace kiv::proxy::server
