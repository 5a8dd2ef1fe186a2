#include "kiv/http/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <string_view>
#include <vector>

#include "kept.hpp"

namespace kiv::http {
namespace detail {

namespace {

// Ciphertext input buffers of idle connections wait here for the next connection that reads.
struct InputBuffers {
  using Buffer = std::unique_ptr<char[]>;
  static constexpr std::size_t MAX = MAX_POOLED_TLS_INPUTS;
};

struct OutputBuffers {
  using Buffer = std::string;
  static constexpr std::size_t MAX = MAX_POOLED_TLS_OUTPUTS;
};

// The room of a pooled output buffer: a batch's records (with what may go beyond it), with
// their headers and tags.
constexpr std::size_t TLS_OUTPUT_BYTES = TLS_WRITE_BATCH_BYTES + TLS_WRITE_SLACK_BYTES + 1024;

// A record's header (type, version, length), and the most ciphertext one may carry.
constexpr std::size_t TLS_RECORD_HEADER_BYTES = 5;
constexpr std::size_t TLS_MAX_CIPHERTEXT_BYTES = 16384 + 2048;

// Small buffers of one write are gathered here into one record.
char* record_staging() {
  thread_local std::unique_ptr<char[]> staging;
  if (!staging) staging = std::make_unique_for_overwrite<char[]>(TLS_RECORD_BYTES);
  return staging.get();
}

}  // namespace

std::string take_output_buffer() {
  return take_kept<OutputBuffers>([] {
    std::string fresh;
    fresh.reserve(TLS_OUTPUT_BYTES);
    return fresh;
  });
}

void give_back_output_buffer(std::string& buffer) noexcept {
  buffer.clear();
  // A small one (records written before a pooled buffer was taken) or one grown far past a
  // batch (records piled up while the client read nothing) is freed.
  if (buffer.capacity() >= TLS_OUTPUT_BYTES && buffer.capacity() <= 2 * TLS_OUTPUT_BYTES)
    keep<OutputBuffers>(buffer);
  std::string().swap(buffer);
}

std::size_t pooled_output_buffers() noexcept { return kept<OutputBuffers>().size(); }

void TlsRecords::release_output() noexcept {
  if (out.empty() && out.capacity() > 0) give_back_output_buffer(out);
}

TlsRecords::TlsRecords(UniqueSsl ssl, TlsRole role) : ssl_(std::move(ssl)) {
  if (!ssl_) return;
  BIO* bio = BIO_new(bio_method());
  if (bio == nullptr) {
    ssl_.reset();
    return;
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);  // one reference, for both directions
  if (role == TlsRole::Client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
  // A peer that closes without close_notify ends the stream like one that sends it: HTTP
  // frames its messages itself, and most peers close that way.
  SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // OpenSSL's record buffers (some 34 KB) go while the connection is idle, as ours do.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
}

TlsRecords::~TlsRecords() {
  // OpenSSL drops the session of a connection freed without close_notify from the session
  // cache, as if it had failed; most clients close without waiting for ours. A connection
  // that did fail has lost its session already, when the fatal alert went either way.
  if (ssl_ && SSL_is_init_finished(ssl_.get()) == 1)
    SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_SENT_SHUTDOWN);
  ssl_.reset();  // frees the BIO, which points here
  release_input_if_drained();
}

BIO_METHOD* TlsRecords::bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv tls records");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, &TlsRecords::bio_write);
    BIO_meth_set_read_ex(m, &TlsRecords::bio_read);
    BIO_meth_set_ctrl(m, &TlsRecords::bio_ctrl);
    return m;
  }();
  return method;
}

int TlsRecords::bio_write(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  auto* self = static_cast<TlsRecords*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->out.empty() && self->out.capacity() < length) {
    try {
      self->out = take_output_buffer();
    } catch (...) {
      return 0;  // out of memory: the write fails, and with it the connection
    }
  }
  self->out.append(data, length);
  *written = length;
  return 1;
}

int TlsRecords::bio_read(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  auto* self = static_cast<TlsRecords*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const std::size_t available = self->in_end_ - self->in_begin_;
  if (available == 0) {
    *read = 0;
    if (!self->in_ended_) BIO_set_retry_read(bio);
    return 0;
  }
  const std::size_t n = std::min(length, available);
  std::memcpy(data, self->in_.get() + self->in_begin_, n);
  self->in_begin_ += n;
  *read = n;
  return 1;
}

long TlsRecords::bio_ctrl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<TlsRecords*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->in_end_ - self->in_begin_);
    case BIO_CTRL_EOF:
      return self->in_ended_ && self->in_end_ == self->in_begin_ ? 1 : 0;
    default:
      return 0;
  }
}

asio::mutable_buffer TlsRecords::input_space() {
  if (!in_) {
    in_ = take_kept<InputBuffers>(
        [] { return std::make_unique_for_overwrite<char[]>(TLS_INPUT_BYTES); });
    in_begin_ = in_end_ = 0;
  }
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_end_ == TLS_INPUT_BYTES) {
    std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.get() + in_end_, TLS_INPUT_BYTES - in_end_);
}

void TlsRecords::input_end(std::error_code error) noexcept {
  in_ended_ = true;
  if (error && error != asio::error::eof) in_error_ = error;
}

void TlsRecords::release_input_if_drained() noexcept {
  if (!in_ || in_begin_ != in_end_) return;
  keep<InputBuffers>(in_);
  in_.reset();
  in_begin_ = in_end_ = 0;
}

std::error_code TlsRecords::last_error() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code != 0) return {static_cast<int>(code), asio::error::get_ssl_category()};
  if (in_error_) return in_error_;
  return asio::error::eof;
}

TlsRecords::Step TlsRecords::handshake(std::error_code& error) {
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_.get());
  if (r == 1) return Step::Done;
  const int reason = SSL_get_error(ssl_.get(), r);
  if (reason == SSL_ERROR_WANT_READ && !in_ended_) return Step::NeedInput;
  error = last_error();
  return Step::Failed;
}

IoResult TlsRecords::read(asio::mutable_buffer buffer) {
  if (!ssl_) return {make_error_code(Errc::TlsUnavailable), 0};
  if (buffer.size() == 0) return {std::error_code{}, 0};
  ERR_clear_error();
  std::size_t got = 0;
  if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &got) == 1)
    return {std::error_code{}, got};
  switch (SSL_get_error(ssl_.get(), 0)) {
    case SSL_ERROR_WANT_READ:
      if (!in_ended_) return {asio::error::would_block, 0};
      break;
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      return {asio::error::eof, 0};
    default:
      break;
  }
  return {last_error(), 0};
}

bool TlsRecords::readable() {
  if (!ssl_) return true;  // a read reports it
  if (in_ended_ || (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0) return true;
  if (SSL_has_pending(ssl_.get()) == 0) {
    // OpenSSL holds nothing of its own (no plaintext, no record begun), so it takes records
    // from the input exactly as they stand there: a whole one at the front is what a read
    // decrypts next. Its header says so without decrypting it twice.
    const std::size_t available = in_end_ - in_begin_;
    if (available < TLS_RECORD_HEADER_BYTES) return false;
    const auto* header = reinterpret_cast<const unsigned char*>(in_.get() + in_begin_);
    const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
    // A length no record may have: the read fails at once.
    if (length > TLS_MAX_CIPHERTEXT_BYTES) return true;
    return available >= TLS_RECORD_HEADER_BYTES + length;
  }
  ERR_clear_error();
  char byte;
  std::size_t got = 0;
  if (SSL_peek_ex(ssl_.get(), &byte, 1, &got) == 1) return true;
  const int reason = SSL_get_error(ssl_.get(), 0);
  ERR_clear_error();
  return reason != SSL_ERROR_WANT_READ || in_ended_;
}

PeerState TlsRecords::peer_state() {
  if (!ssl_) return PeerState::Gone;
  if (!input_unfinished()) return in_ended_ ? PeerState::Gone : PeerState::Quiet;
  ERR_clear_error();
  char byte;
  std::size_t got = 0;
  if (SSL_peek_ex(ssl_.get(), &byte, 1, &got) == 1) return PeerState::Sent;
  const int reason = SSL_get_error(ssl_.get(), 0);
  ERR_clear_error();
  // Records that gave no plaintext (session tickets, a key update) leave nothing behind; what
  // is left of one only begun may be data, an alert or the end, as its rest will tell.
  if (reason == SSL_ERROR_WANT_READ && !in_ended_) {
    return input_unfinished() ? PeerState::Sent : PeerState::Quiet;
  }
  return PeerState::Gone;  // a close_notify, an alert, the end below, or a failure
}

bool TlsRecords::input_unfinished() const noexcept {
  if (input_waiting()) return true;
  if (!ssl_) return false;
  // Without read-ahead OpenSSL asks its input for a record's header and then for exactly its
  // body, so a read that needs more has taken every byte there and keeps what it has of the
  // record: bytes of the header or the body (pending and unprocessed), or a whole header whose
  // body has not begun ("RB", reading the body).
  if (SSL_has_pending(ssl_.get()) == 1) return true;
  return std::string_view(SSL_rstate_string(ssl_.get())) == "RB";
}

std::error_code TlsRecords::encrypt(std::span<const asio::const_buffer> buffers, std::size_t skip,
                                    std::size_t max, std::size_t& taken) {
  taken = 0;
  if (!ssl_) return make_error_code(Errc::TlsUnavailable);
  auto seal = [this](const char* data, std::size_t n) -> std::error_code {
    ERR_clear_error();
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), data, n, &written) == 1 && written == n) return {};
    return last_error();
  };
  char* staging = record_staging();
  std::size_t staged = 0;
  for (const auto& b : buffers) {
    if (taken + staged >= max) break;
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    const char* p = static_cast<const char*>(b.data()) + skip;
    std::size_t left = std::min(b.size() - skip, max - taken - staged);
    skip = 0;
    while (left > 0) {
      if (staged == 0 && left >= TLS_RECORD_BYTES) {
        // Large: encrypted from where it is, in whole records and a tail.
        if (auto ec = seal(p, left); ec) return ec;
        taken += left;
        break;
      }
      const std::size_t n = std::min(left, TLS_RECORD_BYTES - staged);
      std::memcpy(staging + staged, p, n);
      staged += n;
      p += n;
      left -= n;
      if (staged == TLS_RECORD_BYTES) {
        if (auto ec = seal(staging, staged); ec) return ec;
        taken += staged;
        staged = 0;
      }
    }
  }
  if (staged > 0) {
    if (auto ec = seal(staging, staged); ec) return ec;
    taken += staged;
  }
  return {};
}

bool TlsRecords::tickets_may_wait() const noexcept {
  return ssl_ && SSL_is_server(ssl_.get()) == 1 && SSL_version(ssl_.get()) == TLS1_3_VERSION;
}

void TlsRecords::close_notify() noexcept {
  if (!ssl_ || SSL_is_init_finished(ssl_.get()) != 1) return;
  // Once sent, a second call would read the peer's own alert off the input instead.
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

}  // namespace detail

template class TlsStream<TcpStream>;
template class TlsStream<AnyStream>;
template class TlsStream<MemoryStream>;

}  // namespace kiv::http
