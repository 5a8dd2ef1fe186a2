#pragma once

// The upstream that the proxy tests put behind kivd: upstream_fixture.py (beside this file),
// an HTTP/1.1 server of our own whose answers the request's query chooses (its docstring lists
// the parameters). It echoes the request head exactly as it arrived, reports the port of the
// connection it came on, and logs every connection's end, so that a test sees what kivd sent
// and when it let go of a connection.
//
// Lifecycle: a test creates it with Upstream::start, which runs the fixture in the foreground
// on a port the kernel picked and waits until it listens; the destructor stops it by its pid
// and fails the test when the fixture printed anything on its error stream (a traceback of a
// fault in its handling).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "support/net.hpp"
#include "support/process.hpp"

namespace kiv::e2e {

class Upstream {
 public:
  // Starts the fixture with its log at `log_path`. The error is a text for the test's failure
  // message.
  static kiv::Expected<std::unique_ptr<Upstream>, std::string> start(const std::string& log_path);

  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;
  ~Upstream();

  std::uint16_t port() const { return port_.port(); }
  // "127.0.0.1:{port}"
  std::string address() const { return port_.address(); }
  const std::string& log_path() const { return log_path_; }
  // The log's lines so far.
  std::vector<std::string> log() const;
  // Waits (a failure guard, not a measure) until the log has the line `line`.
  bool wait_for_log(const std::string& line, Millis limit = 20s) const;
  // What the fixture wrote on its error stream so far.
  std::string errors() const;

 private:
  Upstream() = default;

  ReservedPort port_;
  std::string log_path_;
  std::unique_ptr<Process> process_;
};

// The path of upstream_fixture.py.
const std::string& upstream_fixture_path();

// `value` percent-encoded for a query, every byte but letters, digits and "-._~/:" escaped.
std::string percent_encode(std::string_view value);

// A target "{path}?{name}={value}&..." for the fixture, the values percent-encoded.
std::string fixture_target(std::string_view path,
                           const std::vector<std::pair<std::string, std::string>>& query);

// The body of the fixture's `body=N`: byte i is i % 251.
std::string generated_body(std::size_t size);

}  // namespace kiv::e2e
