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
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kiv::resolver::testing {

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_AAAA = 28;

// dnsmasq answering only its own records (no upstream servers, no hosts file, no
// configuration file), unprivileged, in the foreground; stopped with the object.
class Dnsmasq {
 public:
  // The dnsmasq executable on PATH or in the system directories; nothing when not installed.
  static std::optional<std::string> find_binary();

  // Starts `binary` with `records` (dnsmasq options such as "--host-record=...") on a free
  // port; the error is a text for the test's failure message.
  static Expected<std::unique_ptr<Dnsmasq>, std::string> start(
      const std::string& binary, const std::vector<std::string>& records);

  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;
  ~Dnsmasq();

  std::uint16_t port() const { return port_; }

  // Kills every dnsmasq started here that is still running: for a test program that is
  // about to abort, which would otherwise leave them behind.
  static void kill_all() noexcept;

 private:
  Dnsmasq() = default;

  e2e::TempDir dir_;
  std::unique_ptr<e2e::Process> process_;
  std::uint16_t port_ = 0;
};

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

// A bound UDP socket that nobody reads: queries sent to it are never answered.
class SilentServer {
 public:
  SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer();

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kiv::resolver::testing
