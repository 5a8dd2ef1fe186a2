#pragma once

// FastCGI application servers for the tests of fastcgi_pass: Debian's php-fpm running PHP
// scripts of the test's own, and fastcgi_fixture.py (beside this file), a responder of our own
// whose scripted answers break the protocol in the ways a test names.
//
// Lifecycle: a test makes either with its start function, which runs the server in the
// foreground with a configuration of its own in a directory of its own and waits (with a
// bound) until it listens. The object stops it by its pid when it ends, or earlier through
// stop(), and never leaves a process behind: the whole process group is killed when the
// server does not end in time.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/expected.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kiv::e2e {

// php-fpm with one or more pools, each with a few children.
class PhpFpm {
 public:
  // Where one pool listens: a TCP port on 127.0.0.1 that the fixture finds, or a Unix-domain
  // socket at a path in the fixture's directory.
  enum class Listen { Tcp, Unix };
  struct Pool {
    std::string name;  // the pool's section name; also the POOL environment value of its
                       // children, which a script can print to show which pool answered
    Listen listen = Listen::Tcp;
  };

  // The php-fpm executable of the system; nothing when it is not installed.
  static std::optional<std::string> find_binary();

  // Starts php-fpm with `pools` and waits until every pool listens. The error is a text for
  // the test's failure message.
  static kiv::Expected<std::unique_ptr<PhpFpm>, std::string> start(const std::vector<Pool>& pools);

  PhpFpm(const PhpFpm&) = delete;
  PhpFpm& operator=(const PhpFpm&) = delete;
  ~PhpFpm();

  // "127.0.0.1:PORT" of a TCP pool, or the socket path of a Unix-domain one.
  const std::string& address(const std::string& pool) const { return addresses_.at(pool); }

  // Stops the master and its children (SIGQUIT, the graceful stop, then SIGKILL to the group
  // after a bound); the pools' addresses stay known. Called again, it does nothing.
  void stop();

  // What php-fpm wrote to its error log (its standard error) so far.
  std::string log() const;

 private:
  PhpFpm() = default;

  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::map<std::string, std::string> addresses_;
};

// fastcgi_fixture.py on 127.0.0.1 at a port the kernel picked.
class FastcgiFixture {
 public:
  // Starts the fixture with its log at `log_path`. The error is a text for the test's failure
  // message.
  static kiv::Expected<std::unique_ptr<FastcgiFixture>, std::string> start(
      const std::string& log_path);

  FastcgiFixture(const FastcgiFixture&) = delete;
  FastcgiFixture& operator=(const FastcgiFixture&) = delete;
  // Stops the fixture and fails the test when it printed anything on its error stream (a
  // traceback of a fault in its handling).
  ~FastcgiFixture();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The log's lines so far.
  std::vector<std::string> log() const;
  // The number of log lines that start with `prefix` ("accept ", "request "...).
  std::size_t events(const std::string& prefix) const;
  // The JSON text of the latest "request" line, once there are `count` of them or a few
  // seconds have passed; empty when there is none.
  std::string last_request(std::size_t count) const;

 private:
  FastcgiFixture() = default;

  std::string log_path_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// The path of fastcgi_fixture.py.
const std::string& fastcgi_fixture_path();

}  // namespace kiv::e2e
