#pragma once

// Template definitions of tls_stream.hpp, for a TlsStream over a stream type of the caller's
// own; the stream types of this library are instantiated once, in the library.

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "kiv/http/deadline.hpp"
#include "kiv/http/error.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/http/tls_stream.hpp"

namespace kiv::http::detail {

class Tls13Records;

// The record layer of one TLS connection, without I/O: ciphertext that has arrived is put
// into input_space() and committed, and reads decrypt it from there; the records written
// collect in `out`. Not a template, so that only the loops that wait are.
//
// OpenSSL runs the handshake. A server's TLS 1.3 connection on a context set up with
// tls::protect_records_after_handshake() then protects its records here (Tls13Records) and
// frees OpenSSL's connection object at its first read or write: ssl() is null from then on.
// Every other connection keeps OpenSSL's record layer for its whole life.
class TlsRecords {
 public:
  TlsRecords(UniqueSsl ssl, TlsRole role);
  ~TlsRecords();
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  bool usable() const noexcept { return ssl_ != nullptr; }
  // OpenSSL's object, until the records are protected here.
  SSL* ssl() const noexcept { return ssl_.get(); }
  // After the handshake: ALPN's choice, the client's SNI name, and whether the session was
  // resumed.
  std::string_view alpn() const noexcept;
  std::string_view server_name() const noexcept;
  bool resumed() const noexcept;

  // Room for ciphertext after what is buffered (a buffer from the thread's pool when the
  // stream holds none), and what was read into it.
  asio::mutable_buffer input_space();
  void input_commit(std::size_t n) noexcept { in_end_ += n; }
  // The stream below ended (`error` empty or eof) or failed: OpenSSL sees the end of its
  // input, and reads report the error.
  void input_end(std::error_code error) noexcept;
  // Gives the input buffer back to the pool when every byte of it has been read, so that an
  // idle connection holds none.
  void release_input_if_drained() noexcept;

  enum class Step : std::uint8_t { Done, NeedInput, Failed };
  Step handshake(std::error_code& error);
  // Plaintext into `buffer`: bytes; would_block when more ciphertext is needed; eof; or the
  // error that ended the connection.
  IoResult read(asio::mutable_buffer buffer);
  // True when a read would return without more ciphertext (plaintext, the end, an error),
  // or, now and then, when a whole record waits that yields no plaintext (a key update): the
  // read then finds nothing, and the caller waits again.
  bool readable();
  // Encrypts into `out` the bytes of `buffers` from byte `skip` on, at most `max` of them;
  // `taken` says how many. Small buffers are gathered into whole records first.
  std::error_code encrypt(std::span<const asio::const_buffer> buffers, std::size_t skip,
                          std::size_t max, std::size_t& taken);
  void close_notify() noexcept;
  // Nothing is buffered either way: what the records can make again goes (TlsStream::rest()).
  void rest() noexcept;
  // A server's TLS 1.3 connection: what the end of its handshake wrote (session tickets) may
  // wait for the first write.
  bool tickets_may_wait() const noexcept;
  // Ciphertext has arrived that no read has taken yet, or plaintext of it waits.
  bool input_waiting() const noexcept { return in_ && (in_begin_ != in_end_ || plain_len_ != 0); }
  // What the input taken off the stream below and not yet read says of the peer: bytes
  // (Sent), its end or a failure (Gone), or nothing either way (Quiet: ask the stream below).
  // Takes whole records in, leaving their plaintext for the reads.
  PeerState peer_state();
  // Ciphertext has arrived that reads have not yet taken whole: bytes not yet decrypted, or
  // part of a record that OpenSSL keeps until the rest of it comes.
  bool input_unfinished() const noexcept;

  // Records not written yet. Its buffer comes from the thread's pool when a record is
  // written into it, and goes back once it is empty (release_output).
  std::string out;
  void release_output() noexcept;

  // The key log callback of a context whose connections protect their records here.
  static void log_key(const SSL* ssl, const char* line);

 private:
  static int bio_write(BIO* bio, const char* data, std::size_t length, std::size_t* written);
  static int bio_read(BIO* bio, char* data, std::size_t length, std::size_t* read);
  static long bio_ctrl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* bio_method();
  static void on_message(int write, int version, int type, const void* data, std::size_t length,
                         SSL* ssl, void* self);
  std::error_code last_error();

  // Records protected here: the switch at the first read or write after the handshake, and
  // the reads and writes.
  void settle() noexcept;
  void ready_own_records() noexcept;
  enum class Front : std::uint8_t { Data, Nothing, End, Failed, NeedMore };
  Front open_front() noexcept;
  IoResult read_own(asio::mutable_buffer buffer);
  PeerState peer_state_own();
  std::error_code encrypt_own(std::span<const asio::const_buffer> buffers, std::size_t skip,
                              std::size_t max, std::size_t& taken);
  unsigned char* record_room(std::size_t plain);
  bool seal_alert(std::uint8_t level, std::uint8_t description) noexcept;
  std::error_code seal_owed_key_update() noexcept;

  UniqueSsl ssl_;
  std::unique_ptr<char[]> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  bool in_ended_ = false;
  std::error_code in_error_;
  // Protection of our own: the secrets taken from the key log, then the keys.
  std::unique_ptr<Tls13Records> own_;
  bool own_ready_ = false;    // the handshake is done and the switch waits for the first I/O
  bool own_running_ = false;  // OpenSSL's object is gone
  bool peer_closed_ = false;  // the client's close_notify came
  bool close_sent_ = false;
  std::uint32_t tickets_written_ = 0;  // records written under the server's traffic key
  // Plaintext of a record decrypted in place that no read has taken yet: in `in_`, before
  // in_begin_.
  std::size_t plain_at_ = 0;
  std::size_t plain_len_ = 0;
  // What the handshake settled, kept when OpenSSL's object goes.
  std::string alpn_;
  std::string server_name_;
  bool resumed_ = false;
};

// Buffers for records on their way out, kept per thread while connections do not write: an
// idle connection holds none, whatever the size of the answers it sent before.
std::string take_output_buffer();
// Empties `buffer` and gives its room back to the pool (or frees it).
void give_back_output_buffer(std::string& buffer) noexcept;
std::size_t pooled_output_buffers() noexcept;

template <class Next>
class TlsState final : public std::enable_shared_from_this<TlsState<Next>> {
 public:
  TlsState(Next stream, UniqueSsl ssl, TlsRole role)
      : next(std::move(stream)),
        records(std::move(ssl), role),
        flushed(next.get_executor(), SteadyTimer::time_point::max()) {}

  // Writes `records.out` to the stream below. One flush runs at a time: a second caller
  // waits for the first, whose loop also takes what was added meanwhile.
  Task<std::error_code> flush();
  // Writes what the stream below takes now, without waiting.
  void drain_now();
  // Records that a read produced (a key update, an alert) go out when no writer is at it.
  void kick();
  static Task<void> background_flush(std::shared_ptr<TlsState> self);
  static void expire(void* self) noexcept { static_cast<TlsState*>(self)->next.cancel(); }

  Next next;
  TlsRecords records;
  SteadyTimer flushed;  // never expires: cancelled when a flush ends, and by cancel()
  bool flushing = false;
  // shutdown_send() left its close_notify to the flush: the sending side below ends once the
  // flush has written it, so that the peer reads a whole alert, not a record cut short.
  bool shut_after_flush = false;
  std::uint64_t cancels = 0;
  std::error_code write_error;  // a failed write leaves records cut: nothing more goes out
  std::string inflight;
  // Records in `out` that wait to leave with the next write rather than in a write of their
  // own: the session tickets that end a TLS 1.3 handshake go out with the first answer.
  bool hold_until_write = false;
  // end_after_writes(): the records of the last writes wait for the close_notify of
  // shutdown_send(), so that the end of the last answer and the alert leave together.
  bool hold_until_shutdown = false;
  // The last read found nothing, in OpenSSL or below, and nothing has arrived since: a wait
  // for input goes straight to the stream below.
  bool drained = false;
  // The last read below took less than it had room for: the socket had nothing more then,
  // and what comes after it wakes a wait (read_ready()).
  bool below_short = false;
  // A wait for input reads what comes into this, not into an input buffer, so that an idle
  // connection holds none; the bytes then move to the input buffer (wait_readable()).
  std::array<char, TLS_WAKE_READ_BYTES> wake_read;
  Deadline* watch = nullptr;  // the caller's write deadline
  // Bounds the handshake; kept until the state goes, since a stopped deadline's last timer
  // wait may still be on its way.
  std::optional<Deadline> handshake_deadline;
};

template <class Next>
Task<std::error_code> TlsState<Next>::flush() {
  while (flushing) {
    if (write_error) co_return write_error;
    const std::uint64_t epoch = cancels;
    co_await flushed.async_wait(use_task_result);
    if (cancels != epoch) co_return asio::error::operation_aborted;
  }
  if (write_error) co_return write_error;
  flushing = true;
  while (!records.out.empty()) {
    inflight.swap(records.out);
    const asio::const_buffer bytes(inflight.data(), inflight.size());
    auto [ec, n] = co_await next.write(std::span(&bytes, 1));
    inflight.clear();
    if (ec) {
      write_error = ec;
      break;
    }
  }
  give_back_output_buffer(inflight);
  records.release_output();
  flushing = false;
  if (shut_after_flush) {
    shut_after_flush = false;
    next.shutdown_send();
  }
  flushed.cancel();
  co_return write_error;
}

template <class Next>
void TlsState<Next>::drain_now() {
  if (records.out.empty() || write_error) return;
  const asio::const_buffer bytes(records.out.data(), records.out.size());
  auto [ec, n] = next.try_write(std::span(&bytes, 1));
  records.out.erase(0, n);
  if (ec && !would_block(ec)) write_error = ec;
  records.release_output();
}

template <class Next>
void TlsState<Next>::kick() {
  if (records.out.empty() || flushing || write_error || hold_until_write || hold_until_shutdown)
    return;
  drain_now();
  if (records.out.empty() || write_error) return;
  asio::co_spawn(next.get_executor(), background_flush(this->shared_from_this()), asio::detached);
}

template <class Next>
Task<void> TlsState<Next>::background_flush(std::shared_ptr<TlsState> self) {
  co_await self->flush();
}

}  // namespace kiv::http::detail

namespace kiv::http {

template <ByteStream Next>
TlsStream<Next>::TlsStream(Next next, SSL_CTX* context)
    : TlsStream(std::move(next), UniqueSsl(context != nullptr ? SSL_new(context) : nullptr)) {}

template <ByteStream Next>
TlsStream<Next>::TlsStream(Next next, UniqueSsl ssl, TlsRole role)
    : state_(std::make_shared<detail::TlsState<Next>>(std::move(next), std::move(ssl), role)) {}

template <ByteStream Next>
TlsStream<Next>::TlsStream(TlsStream&&) noexcept = default;
template <ByteStream Next>
TlsStream<Next>& TlsStream<Next>::operator=(TlsStream&&) noexcept = default;
template <ByteStream Next>
TlsStream<Next>::~TlsStream() = default;

template <ByteStream Next>
Task<std::error_code> TlsStream<Next>::handshake(TlsHandshakeOptions options) {
  auto self = state_;
  auto& s = *self;
  if (!s.records.usable()) co_return make_error_code(Errc::TlsUnavailable);
  s.handshake_deadline.emplace(s.next.get_executor(),
                               Deadline::Limits{options.send_timeout, options.send_timeout},
                               options.clock);
  Deadline& deadline = *s.handshake_deadline;
  deadline.start(&detail::TlsState<Next>::expire, &s, std::weak_ptr<void>(self));
  deadline.arm_read(options.timeout);
  s.next.watch_writes(&deadline);
  std::error_code result;
  for (;;) {
    std::error_code failure;
    const auto step = s.records.handshake(failure);
    // The step that ends a server's TLS 1.3 handshake writes only its session tickets, which
    // the client does not wait for. When its first request came with its Finished, an answer
    // follows at once: the tickets leave with it, one write fewer. Otherwise they go now, so
    // that a client that waits for them, or reads before it writes, has them.
    if (step == detail::TlsRecords::Step::Done && !s.records.out.empty() &&
        s.records.tickets_may_wait() && s.records.input_waiting()) {
      s.hold_until_write = true;
      break;
    }
    // What the step wrote goes out first: the server's flight, or the alert of a failure.
    if (!s.records.out.empty()) {
      const std::error_code ec = co_await s.flush();
      if (ec && step != detail::TlsRecords::Step::Failed) {
        result = ec;
        break;
      }
    }
    if (step == detail::TlsRecords::Step::Done) break;
    if (step == detail::TlsRecords::Step::Failed) {
      result = failure;
      break;
    }
    auto [ec, n] = co_await s.next.read_some(s.records.input_space());
    if (deadline.read_expired()) {
      result = make_error_code(Errc::HandshakeTimedOut);
      break;
    }
    if (ec == asio::error::operation_aborted) {
      result = ec;
      break;
    }
    if (ec || n == 0) {
      // OpenSSL tells how the handshake ended: cut short, or after an alert.
      s.records.input_end(ec);
      continue;
    }
    s.records.input_commit(n);
  }
  deadline.stop();
  s.next.watch_writes(s.watch);
  s.records.release_input_if_drained();
  co_return result;
}

template <ByteStream Next>
std::string_view TlsStream<Next>::alpn() const noexcept {
  return state_->records.alpn();
}

template <ByteStream Next>
std::string_view TlsStream<Next>::server_name() const noexcept {
  return state_->records.server_name();
}

template <ByteStream Next>
bool TlsStream<Next>::resumed() const noexcept {
  return state_->records.resumed();
}

template <ByteStream Next>
SSL* TlsStream<Next>::native_handle() const noexcept {
  return state_->records.ssl();
}

template <ByteStream Next>
Next& TlsStream<Next>::next_layer() noexcept {
  return state_->next;
}

template <ByteStream Next>
PeerState TlsStream<Next>::peer_state() {
  // Records a wait or a read has taken off the socket but no read has returned yet come
  // first: the socket alone would show nothing of them.
  auto& s = *state_;
  const PeerState taken = s.records.peer_state();
  s.kick();  // a key update taken in owes an answer
  // What it took in is for the next read: a wait must not go to the stream below for it.
  if (taken != PeerState::Quiet) s.drained = false;
  if (taken != PeerState::Quiet) return taken;
  return s.next.peer_state();
}

template <ByteStream Next>
bool TlsStream<Next>::input_unfinished() const noexcept {
  return state_->records.input_unfinished();
}

template <ByteStream Next>
bool TlsStream<Next>::holds_nothing() {
  auto& s = *state_;
  // With nothing unfinished OpenSSL holds no record, so readable() only reports an end taken in.
  return s.records.out.empty() && !s.flushing && !s.write_error && !s.shut_after_flush &&
         !s.records.input_unfinished() && !s.records.readable();
}

template <ByteStream Next>
Executor TlsStream<Next>::get_executor() {
  return state_->next.get_executor();
}

template <ByteStream Next>
std::optional<IoResult> TlsStream<Next>::read_arrived(asio::mutable_buffer buffer) {
  auto& s = *state_;
  IoResult r = s.records.read(buffer);
  s.kick();
  if (!would_block(std::get<0>(r))) {
    s.records.release_input_if_drained();
    return r;
  }
  if (s.records.out.size() > TLS_MAX_UNSENT_BYTES) {
    s.records.release_input_if_drained();
    return IoResult{std::make_error_code(std::errc::no_buffer_space), 0};
  }
  return std::nullopt;
}

template <ByteStream Next>
IoResult TlsStream<Next>::try_read_some(asio::mutable_buffer buffer) {
  auto& s = *state_;
  s.drained = false;
  for (;;) {
    if (std::optional<IoResult> r = read_arrived(buffer)) return *r;
    const asio::mutable_buffer space = s.records.input_space();
    auto [ec, n] = s.next.try_read_some(space);
    if (would_block(ec)) {
      s.below_short = false;
      s.records.release_input_if_drained();
      s.drained = true;
      return {ec, 0};
    }
    if (ec || n == 0) {
      s.records.input_end(ec);
      continue;
    }
    s.records.input_commit(n);
    s.below_short = n < space.size();
  }
}

template <ByteStream Next>
IoResult TlsStream<Next>::read_ready(asio::mutable_buffer buffer) {
  auto& s = *state_;
  if (s.below_short) {
    s.drained = false;
    if (std::optional<IoResult> r = read_arrived(buffer)) return *r;
    s.records.release_input_if_drained();
    s.drained = true;
    return {asio::error::would_block, 0};
  }
  return try_read_some(buffer);
}

template <ByteStream Next>
Task<IoResult> TlsStream<Next>::read_some(asio::mutable_buffer buffer) {
  auto& s = *state_;
  for (;;) {
    // Only what has arrived already is decrypted here: the read below tries the stream below
    // at once before it waits, so trying it here as well would cost a second receive that
    // finds nothing whenever the peer has not sent yet.
    s.drained = false;
    if (std::optional<IoResult> r = read_arrived(buffer)) co_return *r;
    auto [ec, n] = co_await s.next.read_some(s.records.input_space());
    if (ec == asio::error::operation_aborted) {
      s.records.release_input_if_drained();
      co_return IoResult{ec, 0};
    }
    if (ec || n == 0) {
      s.records.input_end(ec);
      continue;
    }
    s.records.input_commit(n);
  }
}

template <ByteStream Next>
Task<WaitResult> TlsStream<Next>::wait_readable() {
  auto& s = *state_;
  for (;;) {
    if (!s.drained) {
      if (s.records.readable()) co_return WaitResult{};
      s.kick();
      if (s.records.out.size() > TLS_MAX_UNSENT_BYTES) co_return WaitResult{};  // the read fails
      // After a read below that left room, a receive now would almost always find nothing.
      if (!s.below_short) {
        const asio::mutable_buffer space = s.records.input_space();
        auto [ec, n] = s.next.try_read_some(space);
        if (!ec && n > 0) {
          s.records.input_commit(n);
          s.below_short = n < space.size();
          continue;
        }
        if (!would_block(ec)) {
          s.records.input_end(ec);
          co_return WaitResult{};  // the next read reports it
        }
      }
      s.records.release_input_if_drained();
    }
    // Nothing is buffered anywhere. A read rather than a readiness wait: the reactor then
    // tries the socket only when it may have something, and does not change its registration
    // (a readiness wait re-arms it with an epoll_ctl every time).
    s.drained = false;
    auto [ec, n] = co_await s.next.read_some(asio::buffer(s.wake_read));
    if (ec == asio::error::operation_aborted) co_return WaitResult{ec};
    if (ec || n == 0) {
      // The end of the stream, or a reset, is something to read too: the next read reports it.
      s.records.input_end(ec);
      co_return WaitResult{};
    }
    // A record begun may sit near the end of the input buffer: what does not fit after it goes
    // in once the buffer has moved it to the front.
    for (std::size_t copied = 0; copied < n;) {
      const asio::mutable_buffer space = s.records.input_space();
      if (space.size() == 0) {
        s.records.input_end(std::make_error_code(std::errc::no_buffer_space));
        co_return WaitResult{};
      }
      const std::size_t k = std::min(n - copied, space.size());
      std::memcpy(space.data(), s.wake_read.data() + copied, k);
      s.records.input_commit(k);
      copied += k;
    }
    s.below_short = n < s.wake_read.size();
  }
}

template <ByteStream Next>
Task<IoResult> TlsStream<Next>::write(std::span<const asio::const_buffer> buffers) {
  auto& s = *state_;
  if (s.write_error) co_return IoResult{s.write_error, 0};
  const std::size_t total = asio::buffer_size(buffers);
  std::size_t done = 0;
  do {
    std::size_t taken = 0;
    const std::size_t rest = total - done;
    const std::size_t batch =
        rest <= TLS_WRITE_BATCH_BYTES + TLS_WRITE_SLACK_BYTES ? rest : TLS_WRITE_BATCH_BYTES;
    if (const auto ec = s.records.encrypt(buffers, done, batch, taken); ec) {
      s.write_error = ec;
      co_return IoResult{ec, done};
    }
    s.hold_until_write = false;
    done += taken;
    if (s.hold_until_shutdown && taken > 0 && done == total &&
        s.records.out.size() < TLS_WRITE_BATCH_BYTES)
      break;  // shutdown_send() sends it with the alert
    const std::error_code ec = co_await s.flush();
    if (ec) co_return IoResult{ec, done - taken};
  } while (done < total);
  co_return IoResult{std::error_code{}, done};
}

template <ByteStream Next>
IoResult TlsStream<Next>::try_write(std::span<const asio::const_buffer> buffers) {
  auto& s = *state_;
  if (s.write_error) return {s.write_error, 0};
  if (s.flushing) return {asio::error::would_block, 0};
  // Records held back on purpose go out with these bytes; others still unsent mean the
  // stream below is full.
  if (s.records.out.size() >= TLS_WRITE_BATCH_BYTES ||
      (!s.records.out.empty() && !s.hold_until_write && !s.hold_until_shutdown)) {
    s.drain_now();
    if (s.write_error) return {s.write_error, 0};
    if (!s.records.out.empty()) return {asio::error::would_block, 0};
  }
  std::size_t taken = 0;
  if (const auto ec = s.records.encrypt(buffers, 0, asio::buffer_size(buffers), taken); ec) {
    s.write_error = ec;
    return {ec, 0};
  }
  s.hold_until_write = false;
  // The bytes are encrypted now, so they count as written: what the stream below does not
  // take at once goes out in the background, before anything written later.
  s.kick();
  return {std::error_code{}, taken};
}

template <ByteStream Next>
Task<IoResult> TlsStream<Next>::send_file(std::span<const asio::const_buffer> prefix, int fd,
                                          std::uint64_t offset, std::uint64_t length) {
  return copy_file(*this, prefix, fd, offset, length);
}

template <ByteStream Next>
void TlsStream<Next>::watch_writes(Deadline* deadline) noexcept {
  state_->watch = deadline;
  state_->next.watch_writes(deadline);
}

template <ByteStream Next>
void TlsStream<Next>::cancel() {
  auto& s = *state_;
  ++s.cancels;
  s.flushed.cancel();
  s.next.cancel();
}

template <ByteStream Next>
void TlsStream<Next>::rest() noexcept {
  auto& s = *state_;
  if (s.flushing || !s.records.out.empty()) return;
  s.records.rest();
}

template <ByteStream Next>
void TlsStream<Next>::end_after_writes() noexcept {
  state_->hold_until_shutdown = true;
}

template <ByteStream Next>
void TlsStream<Next>::shutdown_send() {
  auto& s = *state_;
  s.hold_until_write = false;
  s.hold_until_shutdown = false;
  if (s.write_error || s.shut_after_flush) {
    if (s.write_error) s.next.shutdown_send();
    return;
  }
  // The alert goes behind whatever records are still on their way out.
  s.records.close_notify();
  if (!s.flushing) s.drain_now();
  if (s.write_error || (!s.flushing && s.records.out.empty())) {
    s.next.shutdown_send();
    return;
  }
  // The stream below is busy or full: the flush that takes the alert ends the sending side
  // after it. Shutting it down now would cut the alert, or the records before it.
  s.shut_after_flush = true;
  if (!s.flushing) {
    asio::co_spawn(s.next.get_executor(), detail::TlsState<Next>::background_flush(state_),
                   asio::detached);
  }
}

template <ByteStream Next>
void TlsStream<Next>::close() {
  state_->next.close();
}

}  // namespace kiv::http
