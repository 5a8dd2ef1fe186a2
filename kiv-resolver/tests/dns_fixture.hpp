#pragma once

// DNS servers for the run-time resolver's tests, all on 127.0.0.1 and on ports the kernel
// picks: dnsmasq as a child process with fixed records, a relay in front of it that counts
// the queries per name and can hold or drop them, and a socket that never answers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kiv/common/expected.hpp"
#include "support/dns.hpp"

namespace kiv::resolver::testing {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_AAAA = 28;

// dnsmasq and a name server that never answers, shared with the end-to-end tests.
using Dnsmasq = e2e::Dnsmasq;
using SilentServer = e2e::SilentServer;

// A UDP relay: the resolver under test asks it, it asks dnsmasq and passes the answer back.
// Every query is recorded by name, type and id (a retransmission is not a second query);
// queries for a name can be held back until released, or dropped.
class DnsRelay {
 public:
  enum class Mode { Forward, Hold, Drop };

  explicit DnsRelay(std::uint16_t upstream_port);
  DnsRelay(const DnsRelay&) = delete;
  DnsRelay& operator=(const DnsRelay&) = delete;
  ~DnsRelay();

  std::uint16_t port() const { return port_; }

  void set_mode(const std::string& name, Mode mode);
  // Forwards the held queries for `name` and forwards later ones at once.
  void release(const std::string& name);

  // Distinct queries seen for `name` with `type`.
  std::size_t queries(const std::string& name, std::uint16_t type = TYPE_A) const;
  // Waits until at least `count` such queries arrived; false at the deadline.
  bool wait_for_queries(const std::string& name, std::size_t count,
                        std::chrono::milliseconds timeout, std::uint16_t type = TYPE_A) const;

 private:
  void loop();
  void forward(const std::vector<std::uint8_t>& packet) const;

  int client_fd_ = -1;    // where the resolver sends its queries
  int upstream_fd_ = -1;  // connected to dnsmasq
  int wake_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable seen_changed_;
  std::map<std::string, Mode> modes_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> held_;
  std::set<std::tuple<std::string, std::uint16_t, std::uint16_t>> seen_;  // name, type, id
  std::map<std::uint16_t, std::vector<std::uint8_t>> clients_;  // query id to sender address
};

}  // namespace kiv::resolver::testing
