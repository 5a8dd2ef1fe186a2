#include "kiv/core/runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kiv/core/cpus.hpp"
#include "kiv/core/log.hpp"

namespace kiv::core::runtime {
namespace {

using common::UniqueFd;

// CPU ids from here on name no CPU any kernel has; the kernel ignores such bits as well.
constexpr std::size_t MAX_CPUS = std::size_t{1} << 20;

kiv::Expected<void, IoError> set_int_option(int fd, int level, int name) {
  const int on = 1;
  if (::setsockopt(fd, level, name, &on, sizeof on) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

kiv::Expected<void, IoError> set_nonblocking(int fd) {
  int on = 1;
  if (::ioctl(fd, FIONBIO, &on) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace

kiv::Expected<UniqueFd, IoError> listening_socket(const common::SocketAddr& addr, int backlog,
                                                  bool* failed_at_bind) {
  if (failed_at_bind != nullptr) *failed_at_bind = false;
  UniqueFd fd(::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  KIV_TRY(set_int_option(fd.get(), SOL_SOCKET, SO_REUSEADDR));
  KIV_TRY(set_int_option(fd.get(), SOL_SOCKET, SO_REUSEPORT));
  KIV_TRY(set_nonblocking(fd.get()));
  KIV_TRY(set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY));
  sockaddr_storage storage{};
  const socklen_t len = addr.to_sockaddr(storage);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0) {
    if (failed_at_bind != nullptr) *failed_at_bind = true;
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(IoError::from_errno(errno));
  return fd;
}

kiv::Expected<std::shared_ptr<SharedListener>, IoError> SharedListener::bind(
    const common::SocketAddr& addr) {
  auto fd = KIV_TRY(listening_socket(addr, LISTEN_BACKLOG));
  return std::make_shared<SharedListener>(std::move(fd));
}

kiv::Expected<std::shared_ptr<SharedListener>, IoError> SharedListener::adopt(UniqueFd fd) {
  KIV_TRY(set_nonblocking(fd.get()));
  // Accepted connections inherit it, so the serving core sets nothing per connection; a
  // descriptor bound elsewhere may not have it yet.
  KIV_TRY(set_int_option(fd.get(), IPPROTO_TCP, TCP_NODELAY));
  // An earlier holder of the same socket (a serving process before this one) may have stopped
  // it listening when a reload dropped its address: listening again binds nothing and leaves
  // a socket that still listens as it was.
  if (::listen(fd.get(), LISTEN_BACKLOG) != 0) return std::unexpected(IoError::from_errno(errno));
  return std::make_shared<SharedListener>(std::move(fd));
}

kiv::Expected<Acceptor, IoError> SharedListener::async_listener(asio::io_context& context) {
  UniqueFd dup(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3));
  if (!dup) return std::unexpected(IoError::from_errno(errno));
  KIV_TRY(set_nonblocking(dup.get()));
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(dup.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (local.ss_family != AF_INET && local.ss_family != AF_INET6) {
    return std::unexpected(IoError::from_errno(ENOTSOCK));
  }
  const auto protocol = local.ss_family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6();
  Acceptor::Base acceptor(context.get_executor());
  std::error_code ec;
  acceptor.assign(protocol, dup.get(), ec);
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  dup.release();  // the acceptor owns it now
  {
    const std::lock_guard lock(mutex_);
    ++claims_;
  }
  return Acceptor(std::move(acceptor), AcceptClaim(shared_from_this()));
}

kiv::Expected<void, IoError> SharedListener::arm() {
  const std::lock_guard lock(mutex_);
  if (!listening_) {
    // The socket kept its address when it stopped: listening again binds nothing.
    if (::listen(fd_.get(), LISTEN_BACKLOG) != 0) {
      return std::unexpected(IoError::from_errno(errno));
    }
    listening_ = true;
  }
  armed_ = true;
  return {};
}

void SharedListener::disarm() noexcept {
  const std::lock_guard lock(mutex_);
  armed_ = false;
  if (claims_ == 0) stop_listening_locked();
}

bool SharedListener::armed() const noexcept {
  const std::lock_guard lock(mutex_);
  return armed_;
}

void SharedListener::unclaim() noexcept {
  const std::lock_guard lock(mutex_);
  --claims_;
  if (claims_ == 0 && !armed_) stop_listening_locked();
}

void SharedListener::stop_listening_locked() noexcept {
  if (!listening_) return;
  // On a listening TCP socket this is the kernel's abort of the listen: the queued
  // connections are reset, new ones are refused, and the bound port stays the socket's (it
  // was bound explicitly), so that listen() can take it up again. Shutting down a socket that
  // no longer listens would mark it shut for reading, hence the flag.
  if (::shutdown(fd_.get(), SHUT_RD) != 0) {
    const int error = errno;
    try {
      KIV_WARN(TARGET, "could not stop a listening socket that nothing accepts on",
               {"err", log::display(IoError::from_errno(error).message())});
    } catch (...) {
      // Runs when an accept loop ends, where nothing can take the failure: the socket stays
      // listening, as it was.
    }
    return;
  }
  listening_ = false;
}

AcceptClaim::AcceptClaim(std::shared_ptr<SharedListener> listener) noexcept
    : listener_(std::move(listener)) {}

AcceptClaim& AcceptClaim::operator=(AcceptClaim&& other) noexcept {
  if (this != &other) {
    release();
    listener_ = std::move(other.listener_);
  }
  return *this;
}

void AcceptClaim::release() noexcept {
  if (listener_) {
    listener_->unclaim();
    listener_.reset();
  }
}

void Acceptor::release() noexcept {
  std::error_code ignored;
  close(ignored);
  claim_.release();
}

Affinity Affinity::explicit_cpus(std::vector<std::vector<std::uint32_t>> lists) {
  return Affinity(Mode::Explicit, std::make_shared<const std::vector<std::vector<std::uint32_t>>>(
                                      std::move(lists)));
}

void Affinity::apply(unsigned index) const {
  switch (mode_) {
    case Mode::Off:
      return;
    case Mode::Auto:
      pin_to_core(index);
      return;
    case Mode::Explicit:
      // Masks are not reused from the start for threads beyond the last one.
      if (index < lists_->size()) pin_to_cpus(index, (*lists_)[index]);
      return;
  }
}

void pin_to_core(unsigned index) {
  // Every CPU of the mask counts, however high its id: thread i takes the i-th one.
  const auto ids = cpus::allowed();
  if (!ids || index >= ids->size()) return;
  const std::uint32_t cpu = (*ids)[index];
  pin_to_cpus(index, std::span(&cpu, 1));
}

bool pin_to_cpus(unsigned core_id, std::span<const std::uint32_t> cpus) {
  std::size_t bits = 1024;
  for (const std::uint32_t cpu : cpus) {
    if (cpu < MAX_CPUS) bits = std::max<std::size_t>(bits, std::size_t{cpu} + 1);
  }
  const auto free_set = [](cpu_set_t* set) { CPU_FREE(set); };
  const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(static_cast<int>(bits)),
                                                           free_set);
  bool pinned = false;
  if (set) {
    const std::size_t size = CPU_ALLOC_SIZE(static_cast<int>(bits));
    CPU_ZERO_S(size, set.get());
    for (const std::uint32_t cpu : cpus) {
      if (cpu < MAX_CPUS) CPU_SET_S(cpu, size, set.get());
    }
    pinned = ::sched_setaffinity(0, size, set.get()) == 0;
  }
  if (!pinned) {
    KIV_WARN(TARGET, "failed to pin worker thread; continuing unpinned", {"core_id", core_id},
             {"cpus", log::display(fmt::format("[{}]", fmt::join(cpus, ", ")))});
  }
  return pinned;
}

std::vector<std::thread> spawn_per_core(unsigned n, const Affinity& affinity,
                                        std::function<void(unsigned)> body) {
  auto shared_body = std::make_shared<const std::function<void(unsigned)>>(std::move(body));
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    try {
      threads.emplace_back([i, affinity, shared_body] {
        const std::string name = fmt::format("kiv-w{}", i);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        affinity.apply(i);
        (*shared_body)(i);
      });
    } catch (const std::system_error& e) {
      fatal(fmt::format("failed to spawn worker thread: {}", e.what()));
    }
  }
  return threads;
}

void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kiv::core::runtime
