#pragma once

// What the HTTP/2 tests from outside share: a daemon with one TLS server that speaks HTTP/2,
// the upstream fixture behind it, frame clients for it, a check that it still serves a fresh
// connection, and the resident memory of the process that serves.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/h2_client.hpp"
#include "support/upstream.hpp"

namespace kiv::e2e {

// A body that compresses to about half its size: hexadecimal digits of noise, so that its gzip
// coding is still large.
std::string half_compressible(std::size_t size);

// Whether process `pid` still has a descriptor of its TCP connection between its port
// `server_port` and the client's port `client_port` on 127.0.0.1. A socket the process has
// closed may linger in the kernel, with unsent bytes for a client that does not read, but it
// is no longer the process's.
bool holds_connection(pid_t pid, std::uint16_t server_port, std::uint16_t client_port);

class H2SiteTest : public ProxySiteTest {
 protected:
  // Starts kivd with `http` in the http context and one server block around `server`, which
  // listens with TLS and HTTP/2 and on a plain port, and has these locations besides:
  //   = /small          a short "small\n" answer made at once
  //   /up/              proxied to the upstream fixture (its query chooses the answer)
  //   /files/           files under the document root
  // "UPSTREAM", "ROOT" and "DIR" are replaced as ProxySiteTest does. Records the serving pid.
  bool start_h2(const std::string& http = "", const std::string& server = "",
                const EnvChanges& env = SINGLE);

  // A client connected to the TLS port: nullptr and a test failure when it cannot connect.
  std::unique_ptr<h2::H2Client> connect(int receive_buffer_bytes = 0);
  // The same, with the preface sent and the server's SETTINGS acknowledged.
  std::unique_ptr<h2::H2Client> started(const h2::Settings& settings = {{h2::INITIAL_WINDOW_SIZE,
                                                                         1 << 24}},
                                        std::uint32_t connection_increment = 1 << 24);

  // Whether a fresh connection (libcurl over HTTP/2) gets the short answer: what every attack
  // must leave behind.
  bool serves_fresh();

  // The resident memory of the serving process now, in bytes (0 when it cannot be read).
  std::uint64_t resident() const;

  pid_t serving_pid_ = -1;
};

}  // namespace kiv::e2e
