#include "kiv/http/tls_stream.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <asio/ssl/error.hpp>
#include <cstring>
#include <string_view>
#include <vector>

#include "finishing.hpp"
#include "kept.hpp"
#include "kiv/http/error.hpp"
#include "tls13_records.hpp"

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

// The type of our BIOs, so that a callback that has only the SSL finds its TlsRecords.
int records_bio_type() {
  static const int type = BIO_get_new_index() | BIO_TYPE_SOURCE_SINK;
  return type;
}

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
    // Counts the session tickets the handshake writes: they are the records the server's
    // traffic key has protected when the records switch to our own protection. And moves a
    // TLS 1.3 connection to the context that gives the secrets, where there is one.
    SSL_set_msg_callback(ssl_.get(), &TlsRecords::on_message);
    SSL_set_msg_callback_arg(ssl_.get(), this);
  }
  // A peer that closes without close_notify ends the stream like one that sends it: HTTP
  // frames its messages itself, and most peers close that way.
  SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // OpenSSL's record buffers (some 34 KB) go while the connection is idle, as ours do.
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS);
}

TlsRecords::~TlsRecords() {
  if (own_running_) {
    release_input_if_drained();
    return;
  }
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
    BIO_METHOD* m = BIO_meth_new(records_bio_type(), "kiv tls records");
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

void TlsRecords::log_key(const SSL* ssl, const char* line) {
  BIO* bio = SSL_get_rbio(ssl);
  if (bio == nullptr || BIO_method_type(bio) != records_bio_type()) return;
  auto* self = static_cast<TlsRecords*>(BIO_get_data(bio));
  if (self == nullptr || self->own_running_) return;
  const std::string_view text(line);
  if (!text.starts_with("CLIENT_TRAFFIC_SECRET_0 ") &&
      !text.starts_with("SERVER_TRAFFIC_SECRET_0 "))
    return;
  if (!self->own_) {
    self->own_.reset(new (std::nothrow) Tls13Records());
    if (!self->own_) return;  // out of memory: OpenSSL keeps the records
  }
  self->own_->take_secret(text);
}

void TlsRecords::on_message(int write, int version, int type, const void* data, std::size_t length,
                            SSL* ssl, void* self) {
  if (write != 1 || type != SSL3_RT_HANDSHAKE || length < 1) return;
  const unsigned char message = static_cast<const unsigned char*>(data)[0];
  if (message == SSL3_MT_NEWSESSION_TICKET) {
    ++static_cast<TlsRecords*>(self)->tickets_written_;
  } else if (message == SSL3_MT_FINISHED && version == TLS1_3_VERSION) {
    // Written, and the traffic secrets not yet derived: from here on the key log prints. A
    // failed move leaves the connection where it was, without secrets, and OpenSSL keeps
    // its records.
    if (SSL_CTX* finishing = finishing_context(SSL_get_SSL_CTX(ssl))) {
      ERR_set_mark();
      if (SSL_set_SSL_CTX(ssl, finishing) == finishing)
        ERR_clear_last_mark();
      else
        ERR_pop_to_mark();
    }
  }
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
  if (in_begin_ == in_end_ && plain_len_ == 0) {
    in_begin_ = in_end_ = 0;
  } else if (in_end_ == TLS_INPUT_BYTES) {
    // Plaintext not yet read moves with the ciphertext after it.
    const std::size_t from = plain_len_ != 0 ? plain_at_ : in_begin_;
    std::memmove(in_.get(), in_.get() + from, in_end_ - from);
    in_end_ -= from;
    in_begin_ -= from;
    if (plain_len_ != 0) plain_at_ -= from;
  }
  return asio::buffer(in_.get() + in_end_, TLS_INPUT_BYTES - in_end_);
}

void TlsRecords::input_end(std::error_code error) noexcept {
  in_ended_ = true;
  if (error && error != asio::error::eof) in_error_ = error;
}

void TlsRecords::release_input_if_drained() noexcept {
  if (!in_ || in_begin_ != in_end_ || plain_len_ != 0) return;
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
  if (r == 1) {
    ready_own_records();
    return Step::Done;
  }
  const int reason = SSL_get_error(ssl_.get(), r);
  if (reason == SSL_ERROR_WANT_READ && !in_ended_) return Step::NeedInput;
  error = last_error();
  return Step::Failed;
}

IoResult TlsRecords::read(asio::mutable_buffer buffer) {
  settle();
  if (own_running_) return read_own(buffer);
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
  settle();
  if (own_running_) {
    if (plain_len_ != 0 || peer_closed_ || in_ended_ || own_->error()) return true;
  } else if (!ssl_) {
    return true;  // a read reports it
  }
  if (!own_running_ && (in_ended_ || (SSL_get_shutdown(ssl_.get()) & SSL_RECEIVED_SHUTDOWN) != 0))
    return true;
  if (own_running_ || SSL_has_pending(ssl_.get()) == 0) {
    // OpenSSL holds nothing of its own (no plaintext, no record begun), so it takes records
    // from the input exactly as they stand there: a whole one at the front is what a read
    // decrypts next. Its header says so without decrypting it twice.
    const std::size_t available = in_end_ - in_begin_;
    if (available < TLS_RECORD_HEADER_BYTES) return false;
    const auto* header = reinterpret_cast<const unsigned char*>(in_.get() + in_begin_);
    const std::size_t length = (std::size_t{header[3]} << 8) | header[4];
    // A length no record may have: the read fails at once.
    if (length > (own_running_ ? Tls13Records::MAX_CIPHERTEXT_BYTES : TLS_MAX_CIPHERTEXT_BYTES))
      return true;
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
  settle();
  if (own_running_) return peer_state_own();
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
  settle();
  if (own_running_) return encrypt_own(buffers, skip, max, taken);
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
  settle();
  if (own_running_) {
    if (close_sent_ || own_->error()) return;
    close_sent_ = true;
    seal_alert(1, 0);  // a warning: close_notify
    return;
  }
  if (!ssl_ || SSL_is_init_finished(ssl_.get()) != 1) return;
  // Once sent, a second call would read the peer's own alert off the input instead.
  if ((SSL_get_shutdown(ssl_.get()) & SSL_SENT_SHUTDOWN) != 0) return;
  ERR_clear_error();
  SSL_shutdown(ssl_.get());
  ERR_clear_error();
}

// ---------------------------------------------------------------------------------------------
// Records protected here.

std::string_view TlsRecords::alpn() const noexcept {
  if (own_ready_ || own_running_) return alpn_;
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_.get(), &data, &length);
  return data != nullptr ? std::string_view(reinterpret_cast<const char*>(data), length)
                         : std::string_view{};
}

std::string_view TlsRecords::server_name() const noexcept {
  if (own_ready_ || own_running_) return server_name_;
  const char* name = ssl_ ? SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name) : nullptr;
  return name != nullptr ? std::string_view(name) : std::string_view{};
}

bool TlsRecords::resumed() const noexcept {
  if (own_ready_ || own_running_) return resumed_;
  return ssl_ && SSL_session_reused(ssl_.get()) == 1;
}

void TlsRecords::ready_own_records() noexcept {
  // Only a server's TLS 1.3 connection whose key log gave both traffic secrets, and only when
  // OpenSSL holds nothing the switch would lose: it reads a record's header and then exactly
  // its body, so after the client's Finished it has taken nothing more.
  SSL* ssl = ssl_.get();
  SSL_set_msg_callback(ssl, nullptr);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const bool fits = own_ && own_->has_secrets() && SSL_is_server(ssl) == 1 &&
                    SSL_version(ssl) == TLS1_3_VERSION && cipher != nullptr &&
                    SSL_has_pending(ssl) == 0 && !in_ended_ &&
                    SSL_get_early_data_status(ssl) != SSL_EARLY_DATA_ACCEPTED;
  try {
    if (fits && own_->start(SSL_CIPHER_get_protocol_id(cipher), tickets_written_)) {
      const unsigned char* data = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(ssl, &data, &length);
      if (data != nullptr) alpn_.assign(reinterpret_cast<const char*>(data), length);
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        server_name_ = name;
      resumed_ = SSL_session_reused(ssl) == 1;
      own_ready_ = true;
      return;
    }
  } catch (...) {
  }
  alpn_.clear();
  server_name_.clear();
  own_.reset();  // OpenSSL keeps the records
}

void TlsRecords::rest() noexcept {
  if (!own_running_ || plain_len_ != 0 || input_waiting() || !out.empty()) return;
  own_->rest();
  release_input_if_drained();
  release_output();
}

void TlsRecords::settle() noexcept {
  if (!own_ready_) return;
  own_ready_ = false;
  own_running_ = true;
  // Freed as a connection that ended well, so that its session stays in the cache.
  SSL_set_shutdown(ssl_.get(), SSL_get_shutdown(ssl_.get()) | SSL_SENT_SHUTDOWN);
  ssl_.reset();
}

TlsRecords::Front TlsRecords::open_front() noexcept {
  if (own_->error()) return Front::Failed;
  if (peer_closed_) return Front::End;
  const std::size_t available = in_end_ - in_begin_;
  if (available < Tls13Records::HEADER_BYTES) return Front::NeedMore;
  auto* record = reinterpret_cast<unsigned char*>(in_.get() + in_begin_);
  const std::size_t length = (std::size_t{record[3]} << 8) | record[4];
  // A length no record may have fails at once, not when that many bytes have come.
  std::size_t size = Tls13Records::HEADER_BYTES + length;
  if (length > Tls13Records::MAX_CIPHERTEXT_BYTES) {
    size = Tls13Records::HEADER_BYTES;
  } else if (available < size) {
    return Front::NeedMore;
  }
  std::size_t plain = 0;
  const Tls13Records::Opened opened =
      own_->open(record, Tls13Records::HEADER_BYTES + length, plain);
  in_begin_ += size;
  switch (opened) {
    case Tls13Records::Opened::Data:
      plain_at_ = static_cast<std::size_t>(record + Tls13Records::HEADER_BYTES -
                                           reinterpret_cast<unsigned char*>(in_.get()));
      plain_len_ = plain;
      return Front::Data;
    case Tls13Records::Opened::Nothing:
      return Front::Nothing;
    case Tls13Records::Opened::End:
      peer_closed_ = true;
      return Front::End;
    case Tls13Records::Opened::Failed:
      break;
  }
  in_begin_ = in_end_;  // nothing after a failure is read
  if (own_->alert() != 0 && !close_sent_) {
    close_sent_ = true;
    seal_alert(2, own_->alert());
  }
  return Front::Failed;
}

IoResult TlsRecords::read_own(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return {std::error_code{}, 0};
  for (;;) {
    if (plain_len_ != 0) {
      const std::size_t n = std::min(buffer.size(), plain_len_);
      std::memcpy(buffer.data(), in_.get() + plain_at_, n);
      plain_at_ += n;
      plain_len_ -= n;
      return {std::error_code{}, n};
    }
    switch (open_front()) {
      case Front::Data:
      case Front::Nothing:
        continue;
      case Front::End:
        return {asio::error::eof, 0};
      case Front::Failed:
        return {own_->error(), 0};
      case Front::NeedMore:
        break;
    }
    if (!in_ended_) return {asio::error::would_block, 0};
    if (in_error_) return {in_error_, 0};
    // The end without close_notify ends the stream as close_notify does (HTTP frames its
    // messages itself), but not in the middle of a record.
    if (in_begin_ != in_end_) return {make_error_code(Errc::TlsTruncated), 0};
    return {asio::error::eof, 0};
  }
}

PeerState TlsRecords::peer_state_own() {
  for (;;) {
    if (plain_len_ != 0) return PeerState::Sent;
    if (in_begin_ == in_end_ || !in_) {
      if (peer_closed_ || own_->error()) return PeerState::Gone;
      return in_ended_ ? PeerState::Gone : PeerState::Quiet;
    }
    switch (open_front()) {
      case Front::Data:
        return PeerState::Sent;
      case Front::Nothing:
        continue;
      case Front::End:
      case Front::Failed:
        return PeerState::Gone;
      case Front::NeedMore:
        // What is left of a record only begun may be data, an alert or the end.
        return in_ended_ ? PeerState::Gone : PeerState::Sent;
    }
  }
}

unsigned char* TlsRecords::record_room(std::size_t plain) {
  const std::size_t need = Tls13Records::record_bytes(plain);
  if (out.empty() && out.capacity() < need) out = take_output_buffer();
  const std::size_t at = out.size();
  // The operation's own size argument is not used: on growth, this library passes the new
  // capacity rather than the size asked for.
  out.resize_and_overwrite(at + need, [size = at + need](char*, std::size_t) { return size; });
  return reinterpret_cast<unsigned char*>(out.data() + at);
}

bool TlsRecords::seal_alert(std::uint8_t level, std::uint8_t description) noexcept {
  try {
    unsigned char* record = record_room(2);
    record[Tls13Records::HEADER_BYTES] = level;
    record[Tls13Records::HEADER_BYTES + 1] = description;
    if (own_->seal(record, 2, 21)) return true;
    out.resize(out.size() - Tls13Records::record_bytes(2));
  } catch (...) {
  }
  return false;
}

std::error_code TlsRecords::seal_owed_key_update() noexcept {
  if (!own_->key_update_owed()) return {};
  try {
    unsigned char* record = record_room(Tls13Records::KEY_UPDATE_BYTES);
    if (own_->seal_key_update(record)) return {};
  } catch (...) {
    return make_error_code(std::errc::not_enough_memory);
  }
  return own_->error();
}

std::error_code TlsRecords::encrypt_own(std::span<const asio::const_buffer> buffers,
                                        std::size_t skip, std::size_t max, std::size_t& taken) {
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  const std::size_t want = std::min(total > skip ? total - skip : 0, max);
  if (want == 0) return {};
  if (own_->error()) return own_->error();
  if (close_sent_) return make_error_code(std::errc::broken_pipe);
  // Each record is built in place in `out`, its plaintext gathered from the buffers straight
  // into it and sealed where it lies.
  auto at = buffers.begin();
  std::size_t offset = skip;
  while (taken < want) {
    if (const std::error_code ec = seal_owed_key_update(); ec) return ec;
    const std::size_t n = std::min(want - taken, Tls13Records::MAX_PLAINTEXT_BYTES);
    unsigned char* record = nullptr;
    try {
      record = record_room(n);
    } catch (...) {
      return make_error_code(std::errc::not_enough_memory);
    }
    unsigned char* to = record + Tls13Records::HEADER_BYTES;
    std::size_t left = n;
    while (left > 0) {
      while (offset >= at->size()) {
        offset -= at->size();
        ++at;
      }
      const std::size_t piece = std::min(left, at->size() - offset);
      std::memcpy(to, static_cast<const char*>(at->data()) + offset, piece);
      to += piece;
      offset += piece;
      left -= piece;
    }
    if (!own_->seal(record, n, 23)) return own_->error();
    taken += n;
  }
  return {};
}

}  // namespace detail

template class TlsStream<TcpStream>;
template class TlsStream<AnyStream>;
template class TlsStream<MemoryStream>;

}  // namespace kiv::http
