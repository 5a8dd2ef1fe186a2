#include "kiv/proxy/upstream/connection.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "kiv/http/clock.hpp"

namespace kiv::proxy::upstream {

using Clock = std::chrono::steady_clock;

// The deadline of one wait of a connection (its read, or its write), linked among the loop's
// deadlines while armed.
struct UpstreamWait {
  explicit UpstreamWait(Connection::State& of) noexcept : owner(&of) {}
  Connection::State* owner;
  UpstreamWait* prev = nullptr;
  UpstreamWait* next = nullptr;
  std::size_t list = 0;  // the list it is linked in
  Clock::time_point deadline{};
  bool linked = false;
  bool expired = false;
};

namespace {

// What the upstream connections of one event loop share: the states of closed connections, kept
// for the next ones, which then spare the loop's service lookups and an allocation; and the
// deadlines of their waits, kept with one timer for them all: a connection that arms a deadline
// links itself here and unlinks when its wait ends, which costs no call into the loop's timer
// queue, while a timer per connection would be scheduled and cancelled on every short exchange. The
// timer wakes no later than the earliest deadline linked; it is moved only for an earlier one, so
// under a steady time-out it wakes about once per time-out. The waits are linked in one list per
// time-out, where the steady clock keeps them in the order of their deadlines: waking, the timer
// cancels the waits at the front of each list whose deadline has passed and looks no further.
//
// Lifecycle: a service of the serving thread's event loop, made on its first connection and
// ended with the loop, whose shutdown drops the spare states while the loop's services they use
// are still there; the thread keeps a pointer to it, cleared then too. Only the loop's thread
// touches it.
class UpstreamLoop final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  // Both defined once Connection::State is complete, which the spares need.
  explicit UpstreamLoop(asio::execution_context& context);
  ~UpstreamLoop() override;

  static UpstreamLoop& of(asio::io_context& context);

  // A state for a new connection on `executor`'s loop, closed.
  static std::shared_ptr<Connection::State> state(const http::Executor& executor);

  // `wait` lasts until its deadline, `timeout` from now.
  void watch(UpstreamWait& wait, UpstreamTimeout timeout) noexcept;
  // `wait` is over.
  void forget(UpstreamWait& wait) noexcept;

  // Ends the connection's state when its last holder lets it go: kept as a spare while the loop
  // runs and the spares are few, else deleted. A state whose idle watch still has a read's
  // handler is released by that handler's end instead.
  struct Recycle {
    void operator()(Connection::State* state) const noexcept;
  };
  static void release(Connection::State* state) noexcept;

 private:
  // As many as a busy thread closes between two connects; past that they are deleted.
  static constexpr std::size_t MAX_SPARE_STATES = 256;

  void shutdown() override;
  void schedule(Clock::time_point at) noexcept;
  void wake(std::uint64_t gen) noexcept;

  std::optional<http::SteadyTimer> timer_;
  std::vector<std::unique_ptr<Connection::State>> spare_;
  // The waits of one time-out, the earliest deadline first. As many as the configuration has
  // time-outs: they stay once made.
  struct Waits {
    UpstreamTimeout timeout;
    UpstreamWait* head = nullptr;
    UpstreamWait* tail = nullptr;
  };
  std::vector<Waits> waits_;
  Clock::time_point timer_at_ = Clock::time_point::max();
  std::uint64_t generation_ = 0;
  bool waiting_ = false;
  bool down_ = false;
};

asio::execution_context::id UpstreamLoop::id;

// The loop of this thread's connections and what they share there, spared the service lookup
// per connection.
struct ThreadLoop {
  asio::io_context* loop = nullptr;
  UpstreamLoop* shared = nullptr;
  std::uint64_t ended = 0;  // LOOPS_ENDED when it was looked up
};
thread_local ThreadLoop THREAD_LOOP;

// The loops shut down so far, on any thread. A thread's pointer holds only while none has ended
// since: a loop ended by another thread may leave its address to a new loop, which must not be
// taken for it.
std::atomic<std::uint64_t> LOOPS_ENDED{0};

UpstreamLoop& UpstreamLoop::of(asio::io_context& context) {
  ThreadLoop& cached = THREAD_LOOP;
  const std::uint64_t ended = LOOPS_ENDED.load(std::memory_order_acquire);
  if (cached.loop != &context || cached.ended != ended) {
    cached.shared = &asio::use_service<UpstreamLoop>(context);
    cached.loop = &context;
    cached.ended = ended;
  }
  return *cached.shared;
}

}  // namespace

// The socket of a connection and the deadlines of its waits in progress, one for a read and one
// for a write; once TLS is started, the socket is inside the TLS stream.
struct Connection::State {
  using Wait = UpstreamWait;

  State(const http::Executor& executor, UpstreamLoop& shared) : socket(executor), loop(&shared) {}
  ~State() {
    disarm(reading);
    disarm(writing);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The wait about to start must end by now + `timeout`.
  void arm(Wait& wait, UpstreamTimeout timeout) noexcept {
    wait.expired = false;
    const Clock::time_point now = Clock::now();
    const auto room =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (timeout.count() < 0 || timeout >= room - std::chrono::hours(1)) {
      disarm(wait);  // too far to count: no deadline
      return;
    }
    wait.deadline = now + timeout;
    loop->watch(wait, timeout);
  }
  void disarm(Wait& wait) noexcept {
    if (wait.linked) loop->forget(wait);
  }

  http::TcpStream::Socket& sock() noexcept { return tls ? tls->next_layer().socket() : socket; }

  // The deadline of `wait` has passed: the wait in progress ends with "upstream timed out".
  // The socket's waits end together; one whose own deadline has not passed reports a
  // cancellation, which whoever runs the two at once sorts out.
  void expire(Wait& wait) noexcept {
    wait.expired = true;
    std::error_code ignored;
    sock().cancel(ignored);
  }

  // What a read that ended with `result` gives: its byte count, 0 at the end of the stream,
  // or the failure. Bytes that came in the turn the deadline passed were read in time.
  kiv::Expected<std::size_t, UpstreamError> read_outcome(const http::IoResult& result,
                                                         bool cancelled) {
    disarm(reading);
    const auto [ec, n] = result;
    if (ec == asio::error::eof) return std::size_t{0};
    if (!ec) return n;
    return std::unexpected(failure(ec, cancelled, reading));
  }

  // The failure a wait that ended with `ec` under `wait` reports.
  UpstreamError failure(const std::error_code& ec, bool cancelled, const Wait& wait) const {
    if (wait.expired) return timed_out();
    if (cancelled || ec == asio::error::operation_aborted) {
      return UpstreamError(UpstreamError::Kind::Cancelled, "the request was cancelled");
    }
    return UpstreamError(UpstreamError::Kind::Io, ec.message());
  }

  http::TcpStream::Socket socket;
  // Declared before the TLS stream, which goes first: its SSL's callbacks point into it.
  std::shared_ptr<const void> keep;
  std::unique_ptr<http::TlsStream<http::TcpStream>> tls;
  UpstreamLoop* loop;
  Wait reading{*this};  // a read, a connect, a handshake, the idle watch
  Wait writing{*this};
  bool tcp = false;  // a TCP connection rather than a Unix-domain one
  // The last read took less than its room, or found nothing: the socket is most likely empty,
  // and the next read is the socket's own, which tries once before it waits (ReadInto).
  bool drained = true;

  // The watch of an idle connection (watch_idle): in force while `idle`; `idle_serial` names
  // the current one, so that the completion of a watch read that has been ended since does
  // nothing.
  Connection::IdleEnded idle_ended = nullptr;
  void* idle_owner = nullptr;
  std::uint32_t idle_serial = 0;
  bool idle = false;
  char peeked = 0;  // where the watch read peeks into
  // Watch reads whose handlers still exist (queued, or their completion not yet run). A state
  // let go while one does is only marked `dropped`: that handler's end releases it, so that no
  // handler ever points at a state that is gone.
  std::uint8_t watch_reads = 0;
  bool dropped = false;
};

namespace {

UpstreamLoop::UpstreamLoop(asio::execution_context& context)
    : service(context), timer_(static_cast<asio::io_context&>(context).get_executor()) {
  // Giving a state back then never allocates.
  spare_.reserve(MAX_SPARE_STATES);
}

UpstreamLoop::~UpstreamLoop() = default;

void UpstreamLoop::watch(UpstreamWait& wait, UpstreamTimeout timeout) noexcept {
  if (down_) return;
  // Appended at the end of its list, which its deadline, the latest of that time-out, keeps in
  // order.
  if (wait.linked) forget(wait);
  std::size_t at = 0;
  while (at < waits_.size() && waits_[at].timeout != timeout) ++at;
  if (at == waits_.size()) waits_.push_back(Waits{timeout});
  Waits& list = waits_[at];
  wait.list = at;
  wait.prev = list.tail;
  wait.next = nullptr;
  if (list.tail != nullptr) {
    list.tail->next = &wait;
  } else {
    list.head = &wait;
  }
  list.tail = &wait;
  wait.linked = true;
  // A timer that wakes no later than the deadline looks again then; only an earlier deadline
  // moves it.
  if (waiting_ && timer_at_ <= wait.deadline) return;
  schedule(wait.deadline);
}

void UpstreamLoop::forget(UpstreamWait& wait) noexcept {
  Waits& list = waits_[wait.list];
  if (wait.prev != nullptr) {
    wait.prev->next = wait.next;
  } else {
    list.head = wait.next;
  }
  if (wait.next != nullptr) {
    wait.next->prev = wait.prev;
  } else {
    list.tail = wait.prev;
  }
  wait.prev = nullptr;
  wait.next = nullptr;
  wait.linked = false;
}

void UpstreamLoop::schedule(Clock::time_point at) noexcept {
  timer_at_ = at;
  timer_->expires_at(at);
  ++generation_;
  waiting_ = true;
  timer_->async_wait([this, gen = generation_](const std::error_code&) { wake(gen); });
}

void UpstreamLoop::wake(std::uint64_t gen) noexcept {
  // A wait replaced by a later schedule() completes as well; only the latest counts.
  if (gen != generation_ || down_) return;
  waiting_ = false;
  const Clock::time_point now = Clock::now();
  Clock::time_point earliest = Clock::time_point::max();
  for (Waits& list : waits_) {
    while (list.head != nullptr && now >= list.head->deadline) {
      UpstreamWait& wait = *list.head;
      forget(wait);
      wait.owner->expire(wait);
    }
    if (list.head != nullptr) earliest = std::min(earliest, list.head->deadline);
  }
  if (earliest != Clock::time_point::max()) schedule(earliest);
}

std::shared_ptr<Connection::State> UpstreamLoop::state(const http::Executor& executor) {
  UpstreamLoop& loop = of(asio::query(executor, asio::execution::context));
  std::unique_ptr<Connection::State> state;
  if (!loop.spare_.empty()) {
    // Made on this very loop, as every spare is, and reset when it came back.
    state = std::move(loop.spare_.back());
    loop.spare_.pop_back();
  } else {
    state = std::make_unique<Connection::State>(executor, loop);
  }
  return std::shared_ptr<Connection::State>(state.release(), Recycle{});
}

void UpstreamLoop::Recycle::operator()(Connection::State* state) const noexcept {
  if (state->watch_reads > 0) {
    // Closed, so that the read's handler runs (or is dropped with the loop) soon.
    state->dropped = true;
    std::error_code ignored;
    state->sock().close(ignored);
    return;
  }
  release(state);
}

void UpstreamLoop::release(Connection::State* state) noexcept {
  std::unique_ptr<Connection::State> owned(state);
  UpstreamLoop& loop = *state->loop;
  // A state that went through TLS is deleted: its stream holds the socket.
  if (loop.down_ || state->tls || loop.spare_.size() >= MAX_SPARE_STATES) return;
  state->disarm(state->reading);
  state->disarm(state->writing);
  std::error_code ignored;
  state->socket.close(ignored);
  state->keep.reset();
  state->reading.expired = false;
  state->writing.expired = false;
  state->tcp = false;
  state->drained = true;
  state->idle = false;
  state->idle_ended = nullptr;
  state->idle_owner = nullptr;
  state->dropped = false;
  loop.spare_.push_back(std::move(owned));
}

void UpstreamLoop::shutdown() {
  // The loop's connections go with it, their waits with them.
  down_ = true;
  for (Waits& list : waits_) {
    while (list.head != nullptr) forget(*list.head);
  }
  spare_.clear();
  timer_.reset();
  LOOPS_ENDED.fetch_add(1, std::memory_order_acq_rel);
  ThreadLoop& cached = THREAD_LOOP;
  if (cached.shared == this) cached = ThreadLoop{};
}

bool is_cancelled(const asio::cancellation_state& state) noexcept {
  return state.cancelled() != asio::cancellation_type::none;
}

// One gather write of what the socket takes without waiting (at most its first 16 buffers).
std::size_t send_now(int fd, std::span<const asio::const_buffer> buffers, std::error_code& ec) {
  std::array<iovec, 16> iov;
  const std::size_t count = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  return static_cast<std::size_t>(n);
}

// `buffers` without their first `skip` bytes.
std::vector<asio::const_buffer> after(std::span<const asio::const_buffer> buffers,
                                      std::size_t skip) {
  std::vector<asio::const_buffer> rest;
  rest.reserve(buffers.size());
  for (const asio::const_buffer& b : buffers) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  return rest;
}

// The ports the system gives outgoing connections of its own choosing; the usual Linux
// default when the setting cannot be read.
std::pair<std::uint16_t, std::uint16_t> ephemeral_ports() noexcept {
  static const std::pair<std::uint16_t, std::uint16_t> range = [] {
    std::pair<std::uint16_t, std::uint16_t> r{32768, 60999};
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
      unsigned low = 0;
      unsigned high = 0;
      if (std::fscanf(f, "%u %u", &low, &high) == 2 && low <= high && high <= 65535) {
        r = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(high)};
      }
      std::fclose(f);
    }
    return r;
  }();
  return range;
}

bool is_loopback(const common::IpAddr& ip) noexcept {
  if (const auto v4 = ip.is_v4() ? std::optional(ip) : ip.to_v4_mapped()) {
    return v4->bytes()[0] == 127;
  }
  static constexpr std::array<std::uint8_t, 16> V6_LOOPBACK{0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes() == V6_LOOPBACK;
}

// The system's record of a TCP connection up to the count of segments it has received, which
// the C library's declaration stops short of; an older system fills less of it, and says so.
struct TcpInfo {
  tcp_info base;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
  std::uint64_t bytes_received;
  std::uint32_t segs_out;
  std::uint32_t segs_in;
};

}  // namespace

bool connected_to_itself(int fd, const common::SocketAddr& dest,
                         std::optional<std::uint32_t> segments_in) noexcept {
  const auto [low, high] = ephemeral_ports();
  if (!is_loopback(dest.ip()) || dest.port() < low || dest.port() > high) return false;
  // Meeting itself, a connection receives its own SYN and then its own SYN-ACK; a connection to
  // a listener that has received nothing but the SYN-ACK cannot have met itself.
  if (segments_in && *segments_in < 2) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  const auto own =
      common::SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local), len);
  return own && *own == dest;
}

UpstreamError timed_out() {
  return UpstreamError(UpstreamError::Kind::TimedOut, "upstream timed out");
}

UpstreamError unexpected_eof() {
  return UpstreamError(UpstreamError::Kind::UnexpectedEof, "upstream closed mid-response");
}

UpstreamError invalid_data(std::string text) {
  return UpstreamError(UpstreamError::Kind::InvalidData, std::move(text));
}

std::optional<kiv::Expected<Connection, UpstreamError>> Connection::connect_now(
    const http::Executor& executor, common::SocketAddr addr, bool no_delay, Connection& pending) {
  auto state = UpstreamLoop::state(executor);
  sockaddr_storage storage{};
  const socklen_t len = addr.to_sockaddr(storage);
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(errno)));
  // Asio takes a descriptor it is given for one that may be shared: it sets it non-blocking
  // again before the first read and takes it out of the event loop's set before closing it. Two
  // system calls on a new connection, which its reuse from the pool spreads over many requests.
  std::error_code ec;
  state->socket.assign(addr.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, ec.message()));
  }
  state->tcp = true;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&storage), len);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) {
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(errno)));
  }
  std::optional<std::uint32_t> segments_in;
  if (rc < 0) {
    // A near peer (loopback above all) has often completed the handshake by the time connect
    // returns: one look spares a round of the event loop and a change of what it watches.
    TcpInfo info{};
    socklen_t info_len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_len) != 0 ||
        info.base.tcpi_state != TCP_ESTABLISHED) {
      pending = Connection(std::move(state));
      return std::nullopt;
    }
    if (info_len >= offsetof(TcpInfo, segs_in) + sizeof info.segs_in) segments_in = info.segs_in;
  }
  return established(Connection(std::move(state)), addr, no_delay, segments_in);
}

http::Task<kiv::Expected<Connection, UpstreamError>> Connection::finish_connect(
    Connection pending, common::SocketAddr addr, UpstreamTimeout timeout, bool no_delay) {
  const std::shared_ptr<State> state = pending.state_;
  state->arm(state->reading, timeout);
  auto [wait_ec] =
      co_await state->socket.async_wait(asio::socket_base::wait_write, http::use_task_result);
  state->disarm(state->reading);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // A connect that completed in the turn its deadline passed was made in time.
  if (wait_ec || is_cancelled(cancel)) {
    co_return std::unexpected(state->failure(wait_ec, is_cancelled(cancel), state->reading));
  }
  int error = 0;
  socklen_t error_len = sizeof(error);
  if (::getsockopt(state->socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &error_len) < 0) {
    error = errno;
  }
  if (error != 0) {
    co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(error)));
  }
  co_return established(std::move(pending), addr, no_delay);
}

kiv::Expected<Connection, UpstreamError> Connection::established(
    Connection conn, const common::SocketAddr& addr, bool no_delay,
    std::optional<std::uint32_t> segments_in) {
  const int fd = conn.state_->socket.native_handle();
  if (connected_to_itself(fd, addr, segments_in)) {
    // Nobody listens there: a refusal, and the port is given back at once rather than held
    // for minutes by the closed connection, where the upstream could not bind it.
    conn.abort();
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(ECONNREFUSED)));
  }
  if (no_delay) {
    std::error_code ignored;
    conn.state_->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  // The descriptor is non-blocking already (made so for the connect): writes try at once
  // before they wait, without asking the system again.
  return conn;
}

http::Task<kiv::Expected<Connection, UpstreamError>> Connection::connect(common::SocketAddr addr,
                                                                         UpstreamTimeout timeout,
                                                                         bool no_delay) {
  const http::Executor executor = co_await asio::this_coro::executor;
  Connection pending;
  if (auto done = connect_now(executor, addr, no_delay, pending)) co_return std::move(*done);
  co_return co_await finish_connect(std::move(pending), addr, timeout, no_delay);
}

kiv::Expected<Connection, UpstreamError> Connection::connect_unix(const http::Executor& executor,
                                                                  std::string_view path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) {
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(errno)));
  }
  auto state = UpstreamLoop::state(executor);
  // The socket type reads and writes any stream descriptor alike; the protocol object only
  // names the family it reports, which nothing here asks for.
  std::error_code ec;
  state->socket.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, ec.message()));
  }
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), len);
  } while (rc < 0 && errno == EINTR);
  // A Unix-domain connect completes at once or fails; a full listen queue fails with EAGAIN,
  // which counts as any other refusal.
  if (rc < 0) {
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(errno)));
  }
  return Connection(std::move(state));
}

http::Task<kiv::Expected<void, UpstreamError>> Connection::start_tls(
    http::UniqueSsl ssl, UpstreamTimeout timeout, std::shared_ptr<const void> keep) {
  if (!state_ || state_->tls || !state_->socket.is_open()) {
    co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, "connection closed"));
  }
  const std::shared_ptr<State> state = state_;
  state->keep = std::move(keep);
  state->tls = std::make_unique<http::TlsStream<http::TcpStream>>(
      http::TcpStream(std::move(state->socket)), std::move(ssl), http::TlsRole::Client);
  // The connection's own deadline bounds the handshake, as it bounds the connect.
  http::TlsHandshakeOptions options;
  options.timeout = std::chrono::milliseconds(0);
  options.send_timeout = std::chrono::milliseconds(0);
  state->arm(state->reading, timeout);
  const std::error_code ec = co_await state->tls->handshake(options);
  state->disarm(state->reading);
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  if (ec || is_cancelled(cancel)) {
    co_return std::unexpected(state->failure(ec, is_cancelled(cancel), state->reading));
  }
  co_return kiv::Expected<void, UpstreamError>();
}

http::Task<kiv::Expected<std::size_t, UpstreamError>> Connection::read_some(
    asio::mutable_buffer buffer, UpstreamTimeout timeout) {
  if (!is_open()) {
    co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, "connection closed"));
  }
  // Held by this frame: the connection may be dropped while the read waits.
  const std::shared_ptr<State> state = state_;
  state->arm(state->reading, timeout);
  http::IoResult result;
  if (state->tls) {
    result = co_await state->tls->read_some(buffer);
  } else {
    result = co_await state->socket.async_read_some(buffer, http::use_task_result);
  }
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  co_return state->read_outcome(result, is_cancelled(cancel));
}

std::optional<kiv::Expected<void, UpstreamError>> Connection::write_now(
    std::span<const asio::const_buffer> buffers, std::size_t& sent) {
  sent = 0;
  if (!is_open())
    return std::unexpected(UpstreamError(UpstreamError::Kind::Io, "connection closed"));
  // TLS writes go through the stream's own buffering.
  if (state_->tls) return std::nullopt;
  // A request usually fits the socket's buffer: written here, it costs no round of the event
  // loop.
  std::error_code ec;
  sent = send_now(state_->socket.native_handle(), buffers, ec);
  if (!ec && sent == asio::buffer_size(buffers)) return kiv::Expected<void, UpstreamError>();
  if (ec && !http::would_block(ec)) {
    UpstreamError error(UpstreamError::Kind::Io, ec.message());
    error.set_nothing_sent(sent == 0);
    return std::unexpected(std::move(error));
  }
  return std::nullopt;
}

namespace {

// A read of the TLS stream, which the frame keeps alive while it waits.
http::Task<http::IoResult> read_tls(std::shared_ptr<Connection::State> state,
                                    asio::mutable_buffer buffer) {
  co_return co_await state->tls->read_some(buffer);
}

// A read without a wait, of a plain connection: what has arrived, 0 at the end of the stream,
// or the failure; nothing when nothing has arrived.
std::optional<kiv::Expected<std::size_t, UpstreamError>> receive_now(int fd,
                                                                     asio::mutable_buffer buffer) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return std::unexpected(UpstreamError(UpstreamError::Kind::Io, std::strerror(errno)));
}

}  // namespace

std::optional<http::Task<http::IoResult>> Connection::begin_read(asio::mutable_buffer buffer,
                                                                 UpstreamTimeout timeout) {
  if (!is_open()) return std::nullopt;
  state_->arm(state_->reading, timeout);
  if (state_->tls) return read_tls(state_, buffer);
  return state_->socket.async_read_some(buffer, http::use_task_result);
}

kiv::Expected<std::size_t, UpstreamError> Connection::end_read(const http::IoResult& result,
                                                               bool cancelled) {
  return state_->read_outcome(result, cancelled);
}

ReadInto::ReadInto(Connection& conn, asio::mutable_buffer room,
                   const asio::cancellation_state& cancel, bool expect_now)
    : conn_(&conn), room_(room), cancel_(&cancel) {
  if (!conn.is_open()) {
    got_.emplace(std::unexpected(UpstreamError(UpstreamError::Kind::Io, "connection closed")));
    return;
  }
  Connection::State& state = *conn.state_;
  if (state.tls || (!expect_now && state.drained)) return;
  got_ = receive_now(state.socket.native_handle(), room);
  state.drained = !got_ || !*got_ || **got_ < room.size();
}

http::Task<http::IoResult> ReadInto::wait(UpstreamTimeout timeout) {
  // Open: a closed connection has its outcome from the start.
  return std::move(*conn_->begin_read(room_, timeout));
}

void ReadInto::woke(const http::IoResult& result) {
  Connection::State* state = conn_->state_.get();
  if (state == nullptr) {
    got_.emplace(std::unexpected(UpstreamError(UpstreamError::Kind::Io, "connection closed")));
    return;
  }
  const bool cancelled = is_cancelled(*cancel_);
  got_.emplace(state->read_outcome(result, cancelled));
  if (cancelled && *got_) {
    got_.emplace(std::unexpected(
        UpstreamError(UpstreamError::Kind::Cancelled, "the request was cancelled")));
  }
  state->drained = !*got_ || **got_ < room_.size();
}

http::Task<kiv::Expected<void, UpstreamError>> Connection::write(
    std::span<const asio::const_buffer> buffers, UpstreamTimeout timeout) {
  std::size_t sent = 0;
  if (auto done = write_now(buffers, sent)) co_return std::move(*done);
  co_return co_await write_rest(buffers, sent, timeout);
}

http::Task<kiv::Expected<void, UpstreamError>> Connection::write_rest(
    std::span<const asio::const_buffer> buffers, std::size_t sent, UpstreamTimeout timeout) {
  if (!is_open()) {
    co_return std::unexpected(UpstreamError(UpstreamError::Kind::Io, "connection closed"));
  }
  const std::shared_ptr<State> state = state_;
  state->arm(state->writing, timeout);
  http::IoResult result;
  if (state->tls) {
    result = co_await state->tls->write(buffers);
  } else {
    std::vector<asio::const_buffer> rest = after(buffers, sent);
    result = co_await asio::async_write(state->socket, rest, http::use_task_result);
    std::get<1>(result) += sent;
  }
  state->disarm(state->writing);
  const auto [ec, n] = result;
  // A write that went out whole in the turn its deadline passed was made in time.
  if (ec) {
    const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    UpstreamError error = state->failure(ec, is_cancelled(cancel), state->writing);
    error.set_nothing_sent(n == 0);
    co_return std::unexpected(std::move(error));
  }
  co_return kiv::Expected<void, UpstreamError>();
}

http::Task<kiv::Expected<void, UpstreamError>> Connection::write(std::string_view bytes,
                                                                 UpstreamTimeout timeout) {
  // In this frame, which lives until the write has ended.
  const asio::const_buffer buffer(bytes.data(), bytes.size());
  co_return co_await write(std::span<const asio::const_buffer>(&buffer, 1), timeout);
}

bool Connection::is_open() const noexcept { return state_ && state_->sock().is_open(); }

bool Connection::unusable() const noexcept {
  if (!is_open()) return true;
  char byte;
  if (state_->tls) {
    // Records that arrived while the connection was idle are taken in: session tickets give
    // no bytes and leave it usable; bytes, an alert or the end leave it unusable, and so does a
    // record that has only begun to arrive, which decrypts to nothing yet but may be any of them.
    const auto [ec, got] = state_->tls->try_read_some(asio::mutable_buffer(&byte, 1));
    return !http::would_block(ec) || state_->tls->input_unfinished();
  }
  ssize_t n;
  do {
    n = ::recv(state_->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  return true;  // the end of the stream, or bytes before any request
}

http::Executor Connection::get_executor() const noexcept { return state_->sock().get_executor(); }

void Connection::shutdown_send() noexcept {
  if (!is_open()) return;
  if (state_->tls) {
    // close_notify first, as far as the socket takes it at once.
    state_->tls->shutdown_send();
    return;
  }
  std::error_code ignored;
  state_->socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

void Connection::close() noexcept {
  if (!state_) return;
  end_idle_watch();
  std::error_code ignored;
  state_->disarm(state_->reading);
  state_->disarm(state_->writing);
  state_->sock().close(ignored);
  state_.reset();
}

void Connection::limit_read(UpstreamTimeout timeout) noexcept {
  if (state_) state_->arm(state_->reading, timeout);
}

void Connection::cancel() noexcept {
  if (!is_open()) return;
  std::error_code ignored;
  state_->sock().cancel(ignored);
}

namespace {

// The handler of an idle connection's watch read. It keeps count of itself in the state, so
// that a state let go while it exists lives until it ends (UpstreamLoop::Recycle).
class IdleWatchRead {
 public:
  IdleWatchRead(Connection::State& state, std::uint32_t serial) noexcept
      : state_(&state), serial_(serial) {
    ++state.watch_reads;
  }
  IdleWatchRead(IdleWatchRead&& other) noexcept
      : state_(std::exchange(other.state_, nullptr)), serial_(other.serial_) {}
  IdleWatchRead(const IdleWatchRead&) = delete;
  IdleWatchRead& operator=(const IdleWatchRead&) = delete;
  IdleWatchRead& operator=(IdleWatchRead&&) = delete;
  ~IdleWatchRead() {
    if (state_ == nullptr) return;
    if (--state_->watch_reads == 0 && state_->dropped) UpstreamLoop::release(state_);
  }

  void operator()(const std::error_code& ec, std::size_t peeked) noexcept;

  // A read that only peeks, so that what it finds stays for whoever takes the connection.
  // Asio tries it at once before it waits, which is the look for bytes that came after the
  // answer before the connection is kept: they make it complete at once, and the connection
  // leaves the pool in the same turn. (A wait for readiness would cost an epoll_ctl instead,
  // which is dearer than that look.)
  static void start(Connection::State& state) noexcept {
    if (state.tls && state.tls->input_unfinished()) {
      // Ciphertext that came with the end of the answer was taken off the socket with it, where
      // no peek sees it: it is looked at in the next turn instead.
      asio::post(state.sock().get_executor(),
                 [read = IdleWatchRead(state, state.idle_serial)]() mutable {
                   read(std::error_code{}, 0);
                 });
      return;
    }
    state.sock().async_receive(asio::buffer(&state.peeked, 1), asio::socket_base::message_peek,
                               IdleWatchRead(state, state.idle_serial));
  }

 private:
  Connection::State* state_;
  std::uint32_t serial_;
};

void IdleWatchRead::operator()(const std::error_code& ec, std::size_t) noexcept {
  Connection::State& state = *state_;
  // Taken from the pool, or closed, since this read began.
  if (!state.idle || serial_ != state.idle_serial || state.dropped) return;
  if (!ec && state.tls) {
    // Whole records that give no bytes (a session ticket) leave the connection as good as it
    // was; one that has only begun to arrive may be an answer nobody asked for.
    char byte;
    const auto [read_ec, got] = state.tls->try_read_some(asio::mutable_buffer(&byte, 1));
    if (http::would_block(read_ec) && !state.tls->input_unfinished()) {
      start(state);
      return;
    }
  }
  // Bytes nobody asked for, the end of the stream, a failure, or the idle time passed.
  state.idle = false;
  ++state.idle_serial;
  state.disarm(state.reading);
  state.idle_ended(state.idle_owner, &state);
}

}  // namespace

void Connection::watch_idle(UpstreamTimeout idle, IdleEnded ended, void* owner) noexcept {
  if (!is_open()) return;
  State& state = *state_;
  state.idle = true;
  state.idle_ended = ended;
  state.idle_owner = owner;
  ++state.idle_serial;
  state.arm(state.reading, idle);
  IdleWatchRead::start(state);
}

void Connection::end_idle_watch() noexcept {
  if (!state_ || !state_->idle) return;
  State& state = *state_;
  state.idle = false;
  ++state.idle_serial;
  state.disarm(state.reading);
  // The watch read ends as cancelled and finds itself outdated.
  std::error_code ignored;
  state.sock().cancel(ignored);
}

void Connection::abort() noexcept {
  if (!state_) return;
  if (state_->tcp) {
    // A zero linger time makes the close a reset: neither end goes through the closing
    // handshake, and the upstream keeps no closed connection waiting out its time.
    const linger reset{1, 0};
    ::setsockopt(state_->sock().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  close();
}

}  // namespace kiv::proxy::upstream
