#pragma once

// The upstream that the proxy tests put behind kivd: upstream_fixture.py (beside this file),
// an HTTP/1.1 server of our own whose answers the request's query chooses (its docstring lists
// the parameters). It echoes the request head exactly as it arrived, reports the port of the
// connection it came on, and logs every connection's end, so that a test sees what kivd sent
// and when it let go of a connection.
//
// Lifecycle: a test creates it with Upstream::start, which runs the fixture in the foreground
// on a loopback address, at a port the kernel picked or one the test names, and waits until it
// listens; the destructor stops it by its pid and fails the test when the fixture printed
// anything on its error stream (a traceback of a fault in its handling).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "support/http.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/static_site.hpp"

namespace kiv::e2e {

class Upstream {
 public:
  // Starts the fixture with its log at `log_path`, listening on `host` (a loopback address) at
  // `port`, or at a port the kernel picks when `port` is 0, with `options` after the others on
  // its command line (its TLS options). The error is a text for the test's failure message.
  static kiv::Expected<std::unique_ptr<Upstream>, std::string> start(
      const std::string& log_path, const std::string& host = "127.0.0.1", std::uint16_t port = 0,
      const std::vector<std::string>& options = {});

  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
  ~Upstream();

  std::uint16_t port() const { return port_; }
  const std::string& host() const { return host_; }
  // "{host}:{port}"
  std::string address() const { return host_ + ":" + std::to_string(port_); }
  const std::string& log_path() const { return log_path_; }
  // The log's lines so far.
  std::vector<std::string> log() const;
  // Waits (a failure guard, not a measure) until the log has the line `line`.
  bool wait_for_log(const std::string& line, Millis limit = 20s) const;
  // What the fixture wrote on its error stream so far.
  std::string errors() const;

 private:
  Upstream() = default;

  // Holds host:port from the start, as ReservedPort does: bound with SO_REUSEPORT, never
  // listening, so the fixture joins it and nobody else takes it.
  common::UniqueFd reservation_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string log_path_;
  std::unique_ptr<Process> process_;
};

// Fixtures on each of `hosts`, in order, with their logs at "{dir}upstream-{host}.log"; all on
// one port when `one_port` (as the addresses of one name are reached at the port of the
// target), each on a port of its own otherwise.
kiv::Expected<std::vector<std::unique_ptr<Upstream>>, std::string> start_upstreams(
    const std::string& dir, const std::vector<std::string>& hosts, bool one_port);

// The path of upstream_fixture.py.
const std::string& upstream_fixture_path();

// `value` percent-encoded for a query, every byte but letters, digits and "-._~/:" escaped.
std::string percent_encode(std::string_view value);

// The parameters of a request to the fixture, (name, value) in order.
using Query = std::vector<std::pair<std::string, std::string>>;

// A target "{path}?{name}={value}&..." for the fixture, the values percent-encoded.
std::string fixture_target(std::string_view path, const Query& query);

// The body of the fixture's `body=N`: byte i is i % 251.
std::string generated_body(std::size_t size);

// The lines of `text`, each without its line feed; an unfinished last line is left out.
std::vector<std::string> text_lines(const std::string& text);

// The page a status without a body of its own gets from a daemon with the default signature.
std::string status_page(int status, const std::string& reason);

// A static-site test with the upstream fixture running beside the daemon.
class ProxySiteTest : public StaticSiteTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts kivd with `http` in the http context as StaticSiteTest::serve does, in `env`, where
  // "UPSTREAM" is the fixture's address and "CLOSED" an address where nothing listens.
  bool start(std::string http, const EnvChanges& env = SINGLE);

  // One raw request on a connection of its own; nothing when no answer came.
  std::optional<RawConnection::Response> send(const std::string& request, bool head = false);

  // A request for `target` from a client that names the host "localhost" and wants the
  // connection closed after the answer.
  std::optional<RawConnection::Response> get(const std::string& target,
                                             const std::string& method = "GET");

  // The messages of the error log DIR/error.log, the framing of each line (time, level,
  // process ids) cut off.
  std::vector<std::string> error_messages() const;

  // Waits (a failure guard only) until an error-log message starts with `prefix`, and returns
  // the last such; empty when none came.
  std::string wait_for_error(const std::string& prefix) const;

  // The number of error-log messages that start with `prefix`, once there are `expected` of
  // them or a few seconds have passed.
  std::size_t count_messages(const std::string& prefix, std::size_t expected) const;

  // Waits until the access log DIR/access.log has `count` lines, and returns them.
  std::vector<std::string> access_lines(std::size_t count) const;

  // The peer port of the fixture's latest connection that asked for `target` with `method`,
  // from its log; nothing when no such request came within a few seconds.
  std::optional<std::string> peer_port_of(const std::string& target,
                                          const std::string& method = "GET") const;

  // Whether kivd closed the fixture's latest connection that asked for `target` with `method`
  // within `limit` (false too when no such request came).
  bool upstream_closed(const std::string& target, const std::string& method = "GET",
                       Millis limit = 10s) const;

  // The number of lines of the fixture's log that start with `prefix` ("accept ",
  // "request "...).
  std::size_t upstream_events(const std::string& prefix) const;

  std::unique_ptr<Upstream> upstream_;
  ReservedPort closed_;  // bound but never listening: a connection to it is refused
};

}  // namespace kiv::e2e
