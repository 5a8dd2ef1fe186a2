#include "runtime_stub.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include "runtime_resume.hpp"

namespace kiv::resolver::runtime {

using common::IpAddr;

namespace {

struct AddrInfoDeleter {
  void operator()(ares_addrinfo* ai) const noexcept { ::ares_freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<ares_addrinfo, AddrInfoDeleter>;

// c-ares wants this once per process before any channel exists.
int init_library() {
  static std::once_flag once;
  static int status = ARES_SUCCESS;
  std::call_once(once, [] { status = ::ares_library_init(ARES_LIB_INIT_ALL); });
  return status;
}

std::string stub_error(const char* step, int status) {
  return fmt::format("DNS stub resolver: {}: {}", step, ::ares_strerror(status));
}

QueryOutcome to_outcome(int status, const ares_addrinfo* info) {
  if (status != ARES_SUCCESS) return classify(status);
  QueryAnswer answer;
  std::optional<int> ttl;
  for (const ares_addrinfo_node* n = info != nullptr ? info->nodes : nullptr; n != nullptr;
       n = n->ai_next) {
    if (n->ai_addr == nullptr) continue;
    if (n->ai_family == AF_INET && n->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in;
      std::memcpy(&in, n->ai_addr, sizeof in);
      std::array<std::uint8_t, 4> octets;
      std::memcpy(octets.data(), &in.sin_addr, 4);
      answer.addrs.push_back(IpAddr::v4(octets));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6;
      std::memcpy(&in6, n->ai_addr, sizeof in6);
      std::array<std::uint8_t, 16> octets;
      std::memcpy(octets.data(), &in6.sin6_addr, 16);
      answer.addrs.push_back(IpAddr::v6(octets));
    } else {
      continue;
    }
    ttl = ttl ? std::min(*ttl, n->ai_ttl) : n->ai_ttl;
  }
  if (answer.addrs.empty()) return ResolveFailure::HostNotFound;
  answer.ttl_secs = static_cast<std::uint32_t>(std::max(ttl.value_or(0), 0));
  return answer;
}

}  // namespace

// One query between its start and its end; owned by the channel's thread. The callback of
// c-ares holds a reference too, since c-ares goes on after a deadline or an abandon has
// already answered the caller.
struct StubChannel::Pending {
  StubChannel* owner;
  std::uint64_t id;
  std::string host;
  asio::steady_timer deadline;
  std::move_only_function<void(QueryOutcome)> resume;
  bool done = false;

  Pending(StubChannel* o, std::uint64_t i, std::string h, Clock::time_point at,
          std::move_only_function<void(QueryOutcome)> r)
      : owner(o), id(i), host(std::move(h)), deadline(o->context_, at), resume(std::move(r)) {}
};

// One socket of the channel, watched for the readiness c-ares asks for. The descriptor
// belongs to c-ares: it is only ever released, never closed, here.
struct StubChannel::Watch {
  int fd;
  asio::posix::stream_descriptor descriptor;
  bool want_read = false;
  bool want_write = false;
  bool reading = false;
  bool writing = false;
  bool closed = false;

  Watch(asio::io_context& context, int f) : fd(f), descriptor(context) {
    std::error_code ec;
    descriptor.assign(fd, ec);
    // A socket the event loop cannot watch leaves its queries to their deadlines.
    if (ec) closed = true;
  }
  ~Watch() { close(); }

  void close() {
    closed = true;
    if (!descriptor.is_open()) return;
    std::error_code ec;
    descriptor.cancel(ec);
    static_cast<void>(descriptor.release());
  }
};

// Installed in the caller's cancellation slot while it waits; runs on the caller's thread.
class StubChannel::CancelQuery {
 public:
  CancelQuery(StubChannel* stub, std::uint64_t id) noexcept : stub_(stub), id_(id) {}
  void operator()(asio::cancellation_type_t) {
    asio::post(stub_->context_, [stub = stub_, id = id_] { stub->abandon(id); });
  }

 private:
  StubChannel* stub_;
  std::uint64_t id_;
};

struct StubChannel::QueryInit {
  StubChannel* stub;

  template <class Handler>
  void operator()(Handler handler, std::string host, Clock::time_point deadline) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = stub->next_id_.fetch_add(1, std::memory_order_relaxed);
    auto resume = detail::resume_on_own_executor<QueryOutcome>(std::move(handler));
    // The start is posted before any abandon can be, so the channel's thread sees them in
    // that order.
    auto pending =
        std::make_shared<Pending>(stub, id, std::move(host), deadline, std::move(resume));
    asio::post(stub->context_, [stub = stub, pending = std::move(pending)]() mutable {
      stub->start(std::move(pending));
    });
    if (slot.is_connected()) slot.template emplace<CancelQuery>(stub, id);
  }
};

StubChannel::StubChannel(int family)
    : work_(asio::make_work_guard(context_)), family_(family), stub_timer_(context_) {}

Expected<std::unique_ptr<StubChannel>, std::string> StubChannel::create(
    const ResolverSettings& settings) {
  if (const int status = init_library(); status != ARES_SUCCESS) {
    return std::unexpected(stub_error("library", status));
  }
  if (settings.servers.empty()) return std::unexpected(std::string("no name servers defined"));

  std::unique_ptr<StubChannel> stub(new StubChannel(settings.ipv6 ? AF_UNSPEC : AF_INET));

  ares_options options{};
  // Only the configured name servers: no default domain, no search list. Negative answers
  // (SERVFAIL, NOTIMP, REFUSED) are final rather than a reason to try the next server.
  options.flags = ARES_FLAG_NOCHECKRESP;
  options.domains = nullptr;
  options.ndomains = 0;
  options.sock_state_cb = &StubChannel::on_sock_state;
  options.sock_state_cb_data = stub.get();
  const int mask = ARES_OPT_FLAGS | ARES_OPT_DOMAINS | ARES_OPT_SOCK_STATE_CB;
  ares_channel channel = nullptr;
  int status = ::ares_init_options(&channel, &options, mask);
  if (status != ARES_SUCCESS) return std::unexpected(stub_error("channel", status));
  stub->channel_ = channel;

  std::vector<ares_addr_port_node> servers(settings.servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const common::SocketAddr& addr = settings.servers[i];
    ares_addr_port_node& node = servers[i];
    node.next = i + 1 < servers.size() ? &servers[i + 1] : nullptr;
    if (addr.is_v4()) {
      node.family = AF_INET;
      std::memcpy(&node.addr.addr4, addr.ip().bytes().data(), 4);
    } else {
      node.family = AF_INET6;
      std::memcpy(&node.addr.addr6, addr.ip().bytes().data(), 16);
    }
    node.udp_port = addr.port();
    node.tcp_port = addr.port();
  }
  status = ::ares_set_servers_ports(channel, servers.data());
  if (status != ARES_SUCCESS) return std::unexpected(stub_error("name servers", status));

  try {
    stub->thread_ = std::thread([raw = stub.get()] {
      ::pthread_setname_np(::pthread_self(), "kiv-resolver");
      raw->context_.run();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("DNS stub resolver: thread: {}", e.what()));
  }
  return stub;
}

StubChannel::~StubChannel() {
  if (thread_.joinable()) {
    asio::post(context_, [this] { shutdown(); });
    work_.reset();
    thread_.join();
  } else {
    shutdown();
  }
}

asio::awaitable<QueryOutcome> StubChannel::query(std::string host, Clock::time_point deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(QueryOutcome)>(
      QueryInit{this}, asio::use_awaitable, std::move(host), deadline);
}

void StubChannel::start(std::shared_ptr<Pending> pending) {
  if (channel_ == nullptr) {
    finish(*pending, ResolveFailure::ServerFailure);
    return;
  }
  pending_.emplace(pending->id, pending);
  pending->deadline.async_wait([p = pending](std::error_code ec) {
    if (!ec) p->owner->finish(*p, ResolveFailure::TimedOut);
  });

  ares_addrinfo_hints hints{};
  // The answer's own order: sorting by destination address selection would probe routes
  // with extra sockets and reorder what the round-robin rotation hands out.
  hints.ai_flags = ARES_AI_NOSORT;
  hints.ai_family = family_;
  // The callback may run before this returns (an IP literal, a hosts-file entry).
  ::ares_getaddrinfo(channel_, pending->host.c_str(), nullptr, &hints, &StubChannel::on_answer,
                     new std::shared_ptr<Pending>(pending));
  arm_stub_timer();
}

void StubChannel::abandon(std::uint64_t id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  const std::shared_ptr<Pending> pending = it->second;
  finish(*pending, QueryAbandoned{});
}

void StubChannel::finish(Pending& pending, QueryOutcome outcome) {
  if (pending.done) return;
  pending.done = true;
  pending.deadline.cancel();
  auto resume = std::move(pending.resume);
  pending_.erase(pending.id);  // may drop the last reference but the callers' ones
  resume(std::move(outcome));
}

void StubChannel::on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  const AddrInfoPtr info(result);
  const std::unique_ptr<std::shared_ptr<Pending>> holder(
      static_cast<std::shared_ptr<Pending>*>(arg));
  Pending& pending = **holder;
  if (pending.done) return;
  pending.owner->finish(pending, to_outcome(status, info.get()));
}

void StubChannel::on_sock_state(void* data, int fd, int readable, int writable) {
  static_cast<StubChannel*>(data)->watch(fd, readable != 0, writable != 0);
}

void StubChannel::watch(int fd, bool readable, bool writable) {
  auto it = watches_.find(fd);
  if (!readable && !writable) {
    // c-ares is about to close the socket: stop watching it while the number is still ours.
    if (it != watches_.end()) {
      it->second->close();
      watches_.erase(it);
    }
    return;
  }
  if (it == watches_.end()) it = watches_.emplace(fd, std::make_shared<Watch>(context_, fd)).first;
  it->second->want_read = readable;
  it->second->want_write = writable;
  arm(it->second);
}

void StubChannel::arm(const std::shared_ptr<Watch>& w) {
  if (w->closed) return;
  if (w->want_read && !w->reading) {
    w->reading = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [this, w](std::error_code ec) {
                               w->reading = false;
                               if (ec || w->closed || channel_ == nullptr) return;
                               ::ares_process_fd(channel_, w->fd, ARES_SOCKET_BAD);
                               arm(w);
                               arm_stub_timer();
                             });
  }
  if (w->want_write && !w->writing) {
    w->writing = true;
    w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             [this, w](std::error_code ec) {
                               w->writing = false;
                               if (ec || w->closed || channel_ == nullptr) return;
                               ::ares_process_fd(channel_, ARES_SOCKET_BAD, w->fd);
                               arm(w);
                               arm_stub_timer();
                             });
  }
}

void StubChannel::arm_stub_timer() {
  if (channel_ == nullptr) return;
  timeval tv{};
  if (::ares_timeout(channel_, nullptr, &tv) == nullptr) {
    stub_timer_.cancel();
    return;
  }
  stub_timer_.expires_after(std::chrono::seconds(tv.tv_sec) +
                            std::chrono::microseconds(tv.tv_usec));
  stub_timer_.async_wait([this](std::error_code ec) {
    if (ec || channel_ == nullptr) return;
    // No socket is ready: this only lets c-ares retransmit or give up.
    ::ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    arm_stub_timer();
  });
}

void StubChannel::shutdown() {
  if (channel_ != nullptr) {
    ares_channel channel = std::exchange(channel_, nullptr);
    // Ends every query still running with ARES_EDESTRUCTION (a ServerFailure for a caller
    // still waiting) and closes the sockets, telling on_sock_state first.
    ::ares_destroy(channel);
  }
  watches_.clear();
  stub_timer_.cancel();
  while (!pending_.empty()) {
    const std::shared_ptr<Pending> pending = pending_.begin()->second;
    finish(*pending, ResolveFailure::ServerFailure);
  }
}

}  // namespace kiv::resolver::runtime
