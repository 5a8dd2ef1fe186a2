#pragma once

// Name servers for the tests of proxy targets resolved at request time: dnsmasq answering
// records of the test's own, and a socket that takes queries and never answers.
//
// Lifecycle: a test makes either in its body or fixture; Dnsmasq runs as a child process in
// the foreground until the object ends, which stops it by its pid. Both stay on 127.0.0.1.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kiv::e2e {

// 127.0.0.1:`port`.
sockaddr_in loopback(std::uint16_t port);
// A socket of `type` bound to 127.0.0.1:`port` (0: the kernel picks); empty on failure.
common::UniqueFd bound_socket(int type, std::uint16_t port);
// The port a socket is bound to; 0 when it cannot be read.
std::uint16_t local_port(int fd);

// dnsmasq answering only the records it is given: no upstream servers, no hosts file, no
// configuration file.
class Dnsmasq {
 public:
  // The dnsmasq executable on PATH or in the system directories; nothing when not installed.
  static std::optional<std::string> find_binary();

  // Starts dnsmasq with `records` (its options such as "--host-record=NAME,ADDRESS") on a free
  // port and waits until it answers. The error is a text for the test's failure message.
  static kiv::Expected<std::unique_ptr<Dnsmasq>, std::string> start(
      const std::vector<std::string>& records);
  // The same with the executable `binary`.
  static kiv::Expected<std::unique_ptr<Dnsmasq>, std::string> start(
      const std::string& binary, const std::vector<std::string>& records);

  // Kills every dnsmasq started here that is still running: for a test program that is about
  // to abort, which would otherwise leave them behind.
  static void kill_all() noexcept;

  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  ~Dnsmasq();

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}", as a resolver directive names it.
  std::string address() const;

 private:
  Dnsmasq() = default;

  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// A bound UDP socket that nobody reads: a name server that never answers.
class SilentServer {
 public:
  SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const;

 private:
  common::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace kiv::e2e
