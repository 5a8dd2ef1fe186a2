#pragma once

// What the serving threads of every generation stand on: the listening sockets that the
// listener registry shares with them, the threads themselves, and their CPU pinning.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::runtime {

// The target of this module's events.
inline constexpr std::string_view TARGET = "kiv_core::runtime";

// The listen backlog of every listening socket, whatever the configuration records: the
// kernel caps it at net.core.somaxconn.
inline constexpr int LISTEN_BACKLOG = 8192;

class SharedListener;

// An accept loop's hold on a shared listening socket: while one exists, the socket keeps
// listening even when no configuration uses its address any more, so that a generation that is
// stopping can still take what was queued for it. Move-only; letting it go may stop the
// socket listening (see SharedListener).
class AcceptClaim {
 public:
  AcceptClaim() = default;
  explicit AcceptClaim(std::shared_ptr<SharedListener> listener) noexcept;
  AcceptClaim(AcceptClaim&&) noexcept = default;
  AcceptClaim& operator=(AcceptClaim&& other) noexcept;
  ~AcceptClaim() { release(); }

  void release() noexcept;

 private:
  std::shared_ptr<SharedListener> listener_;
};

// A listening socket of one serving thread, on that thread's own event-loop executor: accepting
// goes through no type-erased executor. One taken from a SharedListener claims the shared
// socket until it is released or destroyed.
class Acceptor
    : public asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type> {
 public:
  using Base = asio::basic_socket_acceptor<asio::ip::tcp, asio::io_context::executor_type>;
  using Base::Base;
  Acceptor(Base base, AcceptClaim claim) noexcept
      : Base(std::move(base)), claim_(std::move(claim)) {}
  Acceptor(Acceptor&&) noexcept = default;
  Acceptor& operator=(Acceptor&&) noexcept = default;
  ~Acceptor() { release(); }

  // Done accepting: closes this thread's duplicate, then lets go of the claim on the shared
  // socket. An accept loop calls it once it has taken what it still takes after the stop.
  void release() noexcept;

 private:
  AcceptClaim claim_;
};

// One listening TCP socket, shared by reference count between the listener registry (which
// keeps it for the life of the process, so that its kernel queue outlives generations) and the
// serving threads that accept on duplicates of it.
//
// Listening is switched without giving up the address: a socket that no configuration uses
// and no accept loop claims stops listening (shutdown(SHUT_RD) on a listening TCP socket takes
// it back to the closed state: the kernel resets what was queued and refuses new connections,
// while the socket keeps its bound port), and arm() makes it listen again with listen() alone,
// which needs no privilege, unlike binding a low port. Every duplicate shares that state, since
// they are one socket, and so does every other process holding it: a socket the broker handed
// over is therefore never disarmed (the registry lets go of it instead), since stopping it
// would stop it for the broker and for the other master of a binary upgrade as well. The state
// below changes under mutex_ only, system calls included; it is touched when a configuration
// starts or ends and when an accept loop ends, never per connection.
// A listening TCP socket for `addr`: close-on-exec, SO_REUSEADDR and SO_REUSEPORT (so that one
// socket per serving thread can share the address and the kernel spreads connections over
// them), non-blocking, TCP_NODELAY (inherited by accepted connections), bound and listening
// with `backlog`. IPV6_V6ONLY keeps the system default. The error is the system's;
// `failed_at_bind`, when given, says whether the bind call itself failed.
kiv::Expected<common::UniqueFd, IoError> listening_socket(const common::SocketAddr& addr,
                                                          int backlog,
                                                          bool* failed_at_bind = nullptr);

class SharedListener : public std::enable_shared_from_this<SharedListener> {
 public:
  explicit SharedListener(common::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // A new socket for `addr` (listening_socket with LISTEN_BACKLOG). The error is the system's.
  static kiv::Expected<std::shared_ptr<SharedListener>, IoError> bind(
      const common::SocketAddr& addr);

  // Takes over a listening descriptor bound elsewhere (by the broker), making it non-blocking,
  // TCP_NODELAY (for the connections it accepts) and listening. On failure the descriptor is
  // closed.
  static kiv::Expected<std::shared_ptr<SharedListener>, IoError> adopt(common::UniqueFd fd);

  // A duplicate of the socket (close-on-exec, non-blocking) registered with `context`, for
  // the calling serving thread to accept on, which claims the socket until it is released.
  // Letting the acceptor go closes only the duplicate; the shared descriptor and its queue
  // stay. The listener must be owned by a shared_ptr.
  kiv::Expected<Acceptor, IoError> async_listener(asio::io_context& context);

  // A configuration serves this socket: it listens from now on (listen() again when it had
  // stopped; the error is the system's, and the socket then stays as it was).
  kiv::Expected<void, IoError> arm();

  // No configuration serves this socket any more: it stops listening now when no accept loop
  // claims it, or else when the last claim goes.
  void disarm() noexcept;

  // Whether a configuration serves this socket (it was not disarmed since it was bound or
  // last armed).
  bool armed() const noexcept;

  int fd() const noexcept { return fd_.get(); }

 private:
  friend class AcceptClaim;
  void unclaim() noexcept;
  // Called with mutex_ held.
  void stop_listening_locked() noexcept;

  common::UniqueFd fd_;
  mutable std::mutex mutex_;  // guards armed_, claims_ and listening_
  bool armed_ = true;
  std::size_t claims_ = 0;
  bool listening_ = true;
};

// Which CPUs each serving thread of a generation binds itself to, from `worker_cpu_affinity`.
// Pinning is best effort: a thread that cannot be pinned runs unpinned.
class Affinity {
 public:
  Affinity() = default;  // no pinning
  // Thread i on the i-th CPU (from 0) that the process may run on.
  static Affinity automatic() { return Affinity(Mode::Auto, nullptr); }
  // Thread i on the CPUs of the i-th list; threads beyond the last list stay unpinned.
  static Affinity explicit_cpus(std::vector<std::vector<std::uint32_t>> lists);

  // Pins the calling thread, serving thread `index`, as the policy says.
  void apply(unsigned index) const;

 private:
  enum class Mode : std::uint8_t { Off, Auto, Explicit };
  Affinity(Mode mode, std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> lists)
      : mode_(mode), lists_(std::move(lists)) {}

  Mode mode_ = Mode::Off;
  // The explicit lists, shared by every thread's copy of the policy; null otherwise.
  std::shared_ptr<const std::vector<std::vector<std::uint32_t>>> lists_;
};

// Pins the calling thread to the (index + 1)-th CPU of its current affinity mask. Does nothing
// when the mask cannot be read or has fewer CPUs.
void pin_to_core(unsigned index);

// Sets the calling thread's affinity to exactly `cpus`. On failure (an empty list, or no CPU
// of it usable) the thread stays as it was and a WARN event names `core_id` and the list.
// Returns whether the kernel took the set.
bool pin_to_cpus(unsigned core_id, std::span<const std::uint32_t> cpus);

// Starts serving threads 0 to n-1, in order: thread i is named "kiv-w{i}", pins itself with
// `affinity`, then runs body(i). A thread that cannot be created ends the process at once with
// "failed to spawn worker thread".
std::vector<std::thread> spawn_per_core(unsigned n, const Affinity& affinity,
                                        std::function<void(unsigned)> body);

// Prints `message` on standard error and aborts: for resources without which the process
// cannot go on (a serving thread, a retire thread, an event loop).
[[noreturn]] void fatal(std::string_view message) noexcept;

}  // namespace kiv::core::runtime
