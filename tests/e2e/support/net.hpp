#pragma once

// What the end-to-end tests see of a running daemon from outside: ports to give it, the
// listening sockets the kernel holds for a port, and the daemon's threads.

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kiv/common/unique_fd.hpp"

namespace kiv::e2e {

// A port on 127.0.0.1 that the kernel picked and nobody else can take while the test runs.
// Shared (the default), it is held by a bound socket with SO_REUSEPORT that does not listen:
// the daemon's sockets join it, and it takes no connection. Not shared, it is held by a plain
// listening socket that no other socket can join.
class ReservedPort {
 public:
  explicit ReservedPort(bool shared = true);
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:{port}"
  std::string address() const;

 private:
  common::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// The number of TCP sockets listening on `port`, IPv4 and IPv6, as the kernel lists them.
int listening_sockets(std::uint16_t port);

// The CPUs each thread of process `pid` may run on, by thread name (a name given to several
// threads appears once per thread).
std::multimap<std::string, std::vector<unsigned>> thread_cpus(pid_t pid);

// The ids of the threads of process `pid` named `name`.
std::vector<pid_t> thread_ids(pid_t pid, const std::string& name);

// What the descriptors of process `pid` refer to, as their links in /proc read (file paths,
// "socket:[...]", "pipe:[...]" and so on).
std::vector<std::string> open_files(pid_t pid);

// The resident memory of process `pid` (VmRSS in its status), in bytes; nothing when it cannot
// be read (the process ended).
std::optional<std::uint64_t> resident_bytes(pid_t pid);

// The highest resident memory of a process over a stretch of a test, sampled every few
// milliseconds by a thread of its own: a body gathered whole would stay resident far longer.
class PeakResident {
 public:
  explicit PeakResident(pid_t pid);
  PeakResident(const PeakResident&) = delete;
  PeakResident& operator=(const PeakResident&) = delete;

  // Stops sampling; the highest value seen.
  std::uint64_t finish();

 private:
  std::atomic<std::uint64_t> peak_{0};
  std::jthread sampler_;
};

// The bytes process `pid` has read so far by its read, pread and sendfile calls (rchar in its
// io), whatever they read from; nothing when it cannot be read.
std::optional<std::uint64_t> read_bytes(pid_t pid);

// The CPUs this process may run on, in increasing order.
std::vector<unsigned> own_cpus();

// Reads a CPU list in the kernel's form ("0-3,6"); nothing when it is not one.
std::optional<std::vector<unsigned>> parse_cpu_list(const std::string& text);

// Keeps a write to a socket that the peer has closed from raising SIGPIPE, which would end the
// test binary: OpenSSL writes without MSG_NOSIGNAL. The signal is blocked on this thread for
// the guard's life, and a SIGPIPE a write raised is taken off the thread before it is unblocked.
class NoSigpipe {
 public:
  NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;
  ~NoSigpipe();

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace kiv::e2e
