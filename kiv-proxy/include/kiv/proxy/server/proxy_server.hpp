#pragma once

// The serving object of one listener on one serving thread: the generation's runtime snapshot
// together with the listener's TLS material, the log writers and the password files, the one
// place through which connection set-up, request handling and the logs reach the state of their
// generation.
//
// Lifecycle: each serving thread builds one per listener when its generation starts
// (`ProxyServer::create`) and its accept loop serves every connection with it: nothing replaces
// a generation's snapshot while it lives. Connections hold it by reference count until they
// end, so it outlives a reload as long as they do. Used by its serving thread only, except the
// count of open connections, which the drain reads.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/runtime.hpp"
#include "kiv/core/shutdown.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/request.hpp"
#include "kiv/http/message.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/proxy/accesslog.hpp"
#include "kiv/proxy/server/fileio.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/prepared.hpp"
#include "kiv/proxy/server/real_fs.hpp"
#include "kiv/proxy/server/request_log.hpp"
#include "kiv/proxy/server/runtime.hpp"
#include "kiv/proxy/server/services.hpp"
#include "kiv/proxy/server/subrequest.hpp"
#include "kiv/proxy/tls.hpp"

namespace kiv::proxy::server {

// What the per-request service tells request handling about the connection of a request.
struct ConnectionFacts {
  common::SocketAddr peer;
  std::string_view scheme;  // "http" or "https"
  // File bodies may be handed to the connection as file regions, which it sends itself (with
  // sendfile on a plain connection, read on the serving thread otherwise): its file-system
  // calls run inline (`kiv_file_io_timeout` 0, the gate's inline mode).
  bool file_regions = false;

  // Whether the file regions the connection sends pass through its memory: over TLS they are
  // read to be encrypted; a plain connection has the system send them.
  bool regions_read() const noexcept { return file_regions && scheme == "https"; }
};

class RequestCtx;

// Shared so that work that outlives a request (a background cache refresh) can hold it.
class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  // The server of listener `listener` (its index in the model). Sets the process's server
  // signature from the model's `server_tokens`. Error (invalid input): "no prepared material
  // for this listener" when `prepared` has no entry at `listener`.
  static kiv::Expected<std::shared_ptr<ProxyServer>, IoError> create(
      std::shared_ptr<const Runtime> runtime, std::shared_ptr<const Prepared> prepared,
      std::size_t listener);

  std::size_t listener() const noexcept { return listener_; }
  const std::shared_ptr<const Runtime>& runtime() const noexcept { return runtime_; }
  const std::shared_ptr<const Routing>& routing() const noexcept { return routing_; }
  const std::shared_ptr<const accesslog::AccessLogs>& access_logs() const noexcept {
    return access_logs_;
  }
  const std::shared_ptr<const accesslog::ErrorLogs>& error_logs() const noexcept {
    return error_logs_;
  }
  // Null for a plain listener.
  const std::shared_ptr<const tls::ServerConfig>& tls() const noexcept { return tls_; }
  // Only on a listener that verifies client certificates.
  const std::optional<tls::ClientTrust>& client_trust() const noexcept { return client_trust_; }
  const std::shared_ptr<const LoadedCredentials>& password_files() const noexcept {
    return password_files_;
  }
  // The generation's certificate and key files of https destinations.
  const tls::UpstreamTlsFiles& upstream_tls_files() const noexcept { return *upstream_tls_files_; }
  const std::shared_ptr<SharedLimits>& limits() const noexcept { return limits_; }
  const std::shared_ptr<const RuntimeState>& state() const noexcept { return state_; }
  // The file-I/O gate of this listener on this serving thread (`kiv_file_io_timeout`,
  // `kiv_file_io_concurrency`), shared by its connections.
  const fileio::FileIo& file_io() const noexcept { return fs_.io(); }

  // The connections this server has open: the accept loop and the connection tasks count them,
  // the `worker_connections` check and the drain read them.
  const std::shared_ptr<std::atomic<std::uint64_t>>& live() const noexcept { return live_; }
  std::uint64_t active_connections() const noexcept {
    return live_->load(std::memory_order_relaxed);
  }

  // The accept loop of one of the listener's sockets on this serving thread: admits
  // connections within `worker_connections` and starts a connection task for each, until the
  // stop reaches `stop`; then takes in what still arrives for a short while and waits (at most
  // 30 s) for this server's connections to end. Runs on the thread of `acceptor`'s event loop.
  static http::Task<void> accept_loop(std::shared_ptr<ProxyServer> server,
                                      core::runtime::Acceptor acceptor, core::shutdown::Watch stop);

  // Serves one accepted connection until it ends: TCP_NODELAY, the TLS handshake on a TLS
  // listener, then HTTP. Never fails; the socket is closed when it returns, unless the
  // connection, plain HTTP/1.1 and idle, was parked: it then goes on without this task and
  // keeps its share of the open connections until it ends.
  static http::Task<void> serve_connection(std::shared_ptr<ProxyServer> server,
                                           http::TcpStream::Socket socket,
                                           asio::ip::tcp::endpoint peer,
                                           core::shutdown::Watch stop);

  // Answers one request into `out`: refuses it when the check of its host (`rc.host`, made
  // once by the caller for this and the request's log facts) failed, checks its path, runs the
  // engine pass and carries out its action. Reads the connection, meter and target parts the
  // caller put in `rc`, and leaves there what the logs and later steps read (scope, pass
  // state, action). Never fails: every problem becomes a response. Borrows its arguments
  // until the task completes. The steps that never wait run when it is called, not when the
  // task is awaited: await it at once.
  http::Task<void> handle_request(http::Request& request, RequestCtx& rc, http::Response& out);
  // The same for a caller without a request context of its own: one is taken for the request
  // and the matched scope and meter are copied out of it at the end.
  http::Task<void> handle_request(http::Request& request, const HostCheck& host,
                                  const ConnectionFacts& connection, MatchedScope& scope,
                                  RequestMeter& meter, http::Response& out);

  // Writes the access-log lines of the request whose context is `rc` (its log facts, scope,
  // meter, upstream attempts and cache status), rendered from the head of `response` (so
  // before any of its body is sent): one line for each log of the request's scope whose `if=`
  // holds. `elapsed` runs from the start of the per-request service to the return of the head.
  // Costs no system call unless a line fills its file's buffer.
  void log_access(const RequestCtx& rc, const http::Response& response,
                  std::chrono::nanoseconds elapsed) const;

  // The answer an upstream asked for with "x-accel-redirect" `target`: the engine run again
  // for that URI, marked internal so that `internal` locations match, without subrequests;
  // its engine-made answers and files are served, anything else is 500, and a target that
  // could leave its location (a "." or ".." segment, a control byte) is 500 too. The answer is
  // final. Borrows its arguments until it completes.
  http::Task<void> serve_internal(http::Request& request, RequestCtx& rc, std::string target,
                                  http::Response& out);

  // The status of a subrequest for `uri` with its parent's `headers`, for the parent's client
  // address and checked host: the engine run again on this listener as a GET marked internal,
  // with the real file system and no credentials, limits or further subrequests, its answer
  // carried out only as far as its status (see subrequest.hpp). Never fails. Borrows its
  // arguments until it completes.
  http::Task<std::uint16_t> subrequest(SubrequestKind kind, const common::SocketAddr& client,
                                       std::string_view host, std::string_view uri,
                                       const engine::phases::HeaderMap& headers);

  // Reports a problem with a request: one line, written at once, in the `error_log` of its
  // location or server; dropped when that log is off or asks only for graver levels; an ERROR
  // event at `rate` when no such log applies.
  void diag(const MatchedScope& scope, std::string_view message,
            ReportRate rate = ReportRate::Limited) const;

 private:
  // The steps of handle_request that never wait, as plain calls, so that a request answered
  // without waiting makes one coroutine frame at most. Each returns true when the answer is
  // complete.
  bool start_handling(http::Request& request, RequestCtx& rc, http::Response& out);
  void run_pass(RequestCtx& rc);
  bool answer_at_once(http::Request& request, RequestCtx& rc, http::Response& out);
  bool dispatch(http::Request& request, RequestCtx& rc, http::Response& out);
  // The rest of an answer that waits: a delay, or a file that cannot be answered at once.
  http::Task<void> answer_after_wait(http::Request& request, RequestCtx& rc, http::Response& out);
  // The rest of handle_request once the pass's service calls are answered.
  http::Task<void> handle_after_calls(http::Request& request, RequestCtx& rc, http::Response& out);
  // The answer to a pass that has run to its end.
  http::Task<void> answer(http::Request& request, RequestCtx& rc, http::Response& out);

  // The two calls by which the core hands an action to the handler that carries it out, a
  // proxy or a FastCGI destination's. They are defined in the layer above the core
  // (src/dispatch/), the one that knows those handlers: the core knows no more of them than
  // these calls. Neither is a coroutine: each returns its handler's own task, so that no frame
  // sits between the caller and the handler.
  //
  // The answer to `action`, a proxy or FastCGI action, with the replacement status
  // `replacement`; as handle_request, it borrows its arguments until the task completes.
  http::Task<void> hand_off(http::Request& request, RequestCtx& rc,
                            const engine::phases::Action& action,
                            std::optional<std::uint16_t> replacement, http::Response& out);
  // The status of a subrequest whose engine pass answered `action`, a proxy or FastCGI action;
  // for a mirror, 500 once the sum of the destination's time-outs has passed. Borrows its
  // arguments until the task completes.
  http::Task<std::uint16_t> hand_off_subrequest(SubrequestKind kind,
                                                const engine::phases::Action& action,
                                                const engine::phases::HeaderMap& headers);

  ProxyServer() = default;

  std::size_t listener_ = 0;
  std::shared_ptr<const Runtime> runtime_;
  std::shared_ptr<const Routing> routing_;
  std::shared_ptr<const accesslog::AccessLogs> access_logs_;
  std::shared_ptr<const accesslog::ErrorLogs> error_logs_;
  std::shared_ptr<const tls::ServerConfig> tls_;
  std::optional<tls::ClientTrust> client_trust_;
  std::shared_ptr<const LoadedCredentials> password_files_;
  std::shared_ptr<const tls::UpstreamTlsFiles> upstream_tls_files_;
  std::shared_ptr<SharedLimits> limits_;
  std::shared_ptr<const RuntimeState> state_;
  std::shared_ptr<std::atomic<std::uint64_t>> live_;

  // The engine's services for the passes of this serving thread; the subrequest service is
  // each request's own (its context's Authorizer).
  RealFs fs_;
  std::unique_ptr<GenerationServices> services_;
  // The listener's address as redirects name it when the request names no host.
  std::string listener_host_ = "localhost";
  std::uint16_t listener_port_ = 0;
};

}  // namespace kiv::proxy::server
