#include "tls13_records.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "kiv/http/error.hpp"

namespace kiv::http::detail {
namespace {

// Content types and alerts (RFC 8446 5.1, 6).
constexpr std::uint8_t ALERT = 21;
constexpr std::uint8_t HANDSHAKE = 22;
constexpr std::uint8_t APPLICATION_DATA = 23;
constexpr std::uint8_t CLOSE_NOTIFY = 0;
constexpr std::uint8_t UNEXPECTED_MESSAGE = 10;
constexpr std::uint8_t BAD_RECORD_MAC = 20;
constexpr std::uint8_t RECORD_OVERFLOW = 22;
constexpr std::uint8_t DECODE_ERROR = 50;
constexpr std::uint8_t ILLEGAL_PARAMETER = 47;
constexpr std::uint8_t USER_CANCELED = 90;
constexpr std::uint8_t KEY_UPDATE = 24;
constexpr std::size_t TAG_BYTES = 16;

// The library's ciphers and hashes, fetched once: a fetch per use would cost a look-up in the
// provider's tables each time.
struct Algorithms {
  EVP_CIPHER* aes128gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  EVP_CIPHER* aes256gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
};

const Algorithms& algorithms() {
  static const Algorithms a;
  return a;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// HMAC (RFC 2104) under one key no longer than the hash's block, which traffic secrets are.
// The key's two pad blocks are hashed once and each message's MAC starts from copies of those
// states, so that each expansion of a secret (its key, its IV) hashes one block inside and one
// outside rather than two and two: every new connection makes four of them.
class KeyedHmac {
 public:
  bool key(const EVP_MD* md, const unsigned char* key, std::size_t key_len) noexcept {
    const int block = EVP_MD_get_block_size(md);
    size_ = EVP_MD_get_size(md);
    if (!inner_ || !outer_ || !work_ || block <= 0 || block > 128 || size_ <= 0 ||
        size_ > EVP_MAX_MD_SIZE || key_len > static_cast<std::size_t>(block))
      return false;
    std::array<unsigned char, 128> pad{};
    std::memcpy(pad.data(), key, key_len);
    for (int i = 0; i < block; ++i) pad[i] ^= 0x36;
    bool ok = EVP_DigestInit_ex(inner_.get(), md, nullptr) == 1 &&
              EVP_DigestUpdate(inner_.get(), pad.data(), block) == 1;
    for (int i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
    ok = ok && EVP_DigestInit_ex(outer_.get(), md, nullptr) == 1 &&
         EVP_DigestUpdate(outer_.get(), pad.data(), block) == 1;
    OPENSSL_cleanse(pad.data(), pad.size());
    return ok;
  }

  // The MAC of `message`: the hash's size of bytes at `out`.
  bool mac(const unsigned char* message, std::size_t length, unsigned char* out) noexcept {
    std::array<unsigned char, EVP_MAX_MD_SIZE> inner{};
    unsigned int n = 0;
    const bool ok = EVP_MD_CTX_copy_ex(work_.get(), inner_.get()) == 1 &&
                    EVP_DigestUpdate(work_.get(), message, length) == 1 &&
                    EVP_DigestFinal_ex(work_.get(), inner.data(), &n) == 1 &&
                    EVP_MD_CTX_copy_ex(work_.get(), outer_.get()) == 1 &&
                    EVP_DigestUpdate(work_.get(), inner.data(), n) == 1 &&
                    EVP_DigestFinal_ex(work_.get(), out, &n) == 1;
    OPENSSL_cleanse(inner.data(), inner.size());
    return ok;
  }

  int size() const noexcept { return size_; }

 private:
  // Freed with their states wiped (the library clears a digest's state as it frees it).
  MdCtx inner_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  MdCtx outer_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  MdCtx work_{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  int size_ = 0;
};

// HKDF-Expand-Label with an empty context (RFC 8446 7.1), for an output no longer than the
// hash: a single block of HKDF-Expand, under the secret that keys `hmac`.
bool expand_label(KeyedHmac& hmac, std::string_view label, unsigned char* out,
                  std::size_t out_len) noexcept {
  if (label.size() > 12 || out_len > static_cast<std::size_t>(hmac.size())) return false;
  std::array<unsigned char, 2 + 1 + 6 + 12 + 1 + 1> info{};
  std::size_t n = 0;
  info[n++] = static_cast<unsigned char>(out_len >> 8);
  info[n++] = static_cast<unsigned char>(out_len);
  info[n++] = static_cast<unsigned char>(6 + label.size());
  std::memcpy(info.data() + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // the context: empty
  info[n++] = 1;  // the block's counter
  std::array<unsigned char, EVP_MAX_MD_SIZE> block{};
  if (!hmac.mac(info.data(), n, block.data())) return false;
  std::memcpy(out, block.data(), out_len);
  OPENSSL_cleanse(block.data(), block.size());
  return true;
}

// The value of each hex digit, 0xff for any other byte: a table, since the key log gives two
// secrets of up to 96 digits each per connection.
constexpr std::array<std::uint8_t, 256> HEX_VALUES = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<std::uint8_t>(10 + i);
    values['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return values;
}();

// The nonce of record `seq`: the direction's IV with the sequence number over its end.
void nonce(const std::array<unsigned char, 12>& iv, std::uint64_t seq, unsigned char* out) {
  std::memcpy(out, iv.data(), 12);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<unsigned char>(seq >> (8 * i));
}

}  // namespace

bool tls13_traffic_keys(const EVP_MD* md, std::span<const unsigned char> secret,
                        std::span<unsigned char> key, std::span<unsigned char, 12> iv) noexcept {
  KeyedHmac hmac;
  return hmac.key(md, secret.data(), secret.size()) &&
         expand_label(hmac, "key", key.data(), key.size()) &&
         expand_label(hmac, "iv", iv.data(), iv.size());
}

bool tls13_next_secret(const EVP_MD* md, std::span<const unsigned char> secret,
                       std::span<unsigned char> next) noexcept {
  KeyedHmac hmac;
  return hmac.key(md, secret.data(), secret.size()) &&
         expand_label(hmac, "traffic upd", next.data(), next.size());
}

Tls13Records::~Tls13Records() {
  for (Direction* d : {&read_, &write_}) {
    OPENSSL_cleanse(d->secret.data(), d->secret.size());
    OPENSSL_cleanse(d->key.data(), d->key.size());
  }
}

void Tls13Records::take_secret(std::string_view line) noexcept {
  // "LABEL <client random in hex> <secret in hex>".
  Direction* d = nullptr;
  if (line.starts_with("CLIENT_TRAFFIC_SECRET_0 ")) {
    d = &read_;
  } else if (line.starts_with("SERVER_TRAFFIC_SECRET_0 ")) {
    d = &write_;
  } else {
    return;
  }
  const std::size_t at = line.rfind(' ');
  const std::string_view hex = line.substr(at + 1);
  if (hex.size() % 2 != 0 || hex.size() / 2 > d->secret.size()) return;
  unsigned bad = 0;
  for (std::size_t i = 0; i < hex.size() / 2; ++i) {
    const std::uint8_t hi = HEX_VALUES[static_cast<unsigned char>(hex[2 * i])];
    const std::uint8_t lo = HEX_VALUES[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= hi | lo;
    d->secret[i] = static_cast<unsigned char>((hi << 4) | (lo & 0x0f));
  }
  if (bad > 0x0f) {
    d->secret_len = 0;
    return;
  }
  d->secret_len = static_cast<std::uint8_t>(hex.size() / 2);
}

bool Tls13Records::start(std::uint16_t suite, std::uint64_t written) noexcept {
  const Algorithms& a = algorithms();
  switch (suite) {
    case 0x1301:
      cipher_ = a.aes128gcm;
      hash_ = a.sha256;
      key_len_ = 16;
      break;
    case 0x1302:
      cipher_ = a.aes256gcm;
      hash_ = a.sha384;
      key_len_ = 32;
      break;
    case 0x1303:
      cipher_ = a.chacha;
      hash_ = a.sha256;
      key_len_ = 32;
      break;
    default:
      return false;
  }
  if (cipher_ == nullptr || hash_ == nullptr || !has_secrets()) return false;
  const auto hash_len = static_cast<std::size_t>(EVP_MD_get_size(hash_));
  if (read_.secret_len != hash_len || write_.secret_len != hash_len) return false;
  if (!derive(read_, false) || !derive(write_, true)) return false;
  write_.seq = written;
  return true;
}

bool Tls13Records::derive(Direction& d, bool encrypt) noexcept {
  d.seq = 0;
  if (!tls13_traffic_keys(hash_, std::span(d.secret.data(), d.secret_len),
                          std::span(d.key.data(), key_len_), d.iv))
    return false;
  d.ctx.reset();
  return keyed(d, encrypt);
}

bool Tls13Records::keyed(Direction& d, bool encrypt) noexcept {
  if (d.ctx) return true;
  d.ctx.reset(EVP_CIPHER_CTX_new());
  if (d.ctx &&
      EVP_CipherInit_ex(d.ctx.get(), cipher_, nullptr, d.key.data(), nullptr, encrypt ? 1 : 0) == 1)
    return true;
  d.ctx.reset();
  return false;
}

void Tls13Records::rest() noexcept {
  read_.ctx.reset();
  write_.ctx.reset();
}

bool Tls13Records::next_key(Direction& d, bool encrypt) noexcept {
  std::array<unsigned char, 48> next{};
  if (!tls13_next_secret(hash_, std::span(d.secret.data(), d.secret_len),
                         std::span(next.data(), d.secret_len)))
    return false;
  std::memcpy(d.secret.data(), next.data(), d.secret_len);
  OPENSSL_cleanse(next.data(), next.size());
  return derive(d, encrypt);
}

Tls13Records::Opened Tls13Records::fail(std::error_code error, std::uint8_t alert) noexcept {
  error_ = error;
  alert_ = alert;
  return Opened::Failed;
}

Tls13Records::Opened Tls13Records::open(unsigned char* record, std::size_t size,
                                        std::size_t& length) noexcept {
  length = 0;
  if (error_) return Opened::Failed;
  // After the handshake every record is protected and says it carries application data.
  if (record[0] != APPLICATION_DATA)
    return fail(make_error_code(Errc::TlsUnexpectedMessage), UNEXPECTED_MESSAGE);
  const std::size_t body = size - HEADER_BYTES;
  if (body > MAX_CIPHERTEXT_BYTES)
    return fail(make_error_code(Errc::TlsRecordOverflow), RECORD_OVERFLOW);
  if (body < OVERHEAD_BYTES) return fail(make_error_code(Errc::TlsBadRecord), BAD_RECORD_MAC);
  if (!keyed(read_, false)) return fail(make_error_code(Errc::TlsCipherFailed), 0);
  unsigned char* data = record + HEADER_BYTES;
  const int sealed = static_cast<int>(body - TAG_BYTES);
  std::array<unsigned char, 12> n{};
  nonce(read_.iv, read_.seq, n.data());
  int out = 0;
  EVP_CIPHER_CTX* ctx = read_.ctx.get();
  const bool opened =
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, n.data(), 0) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &out, record, static_cast<int>(HEADER_BYTES)) == 1 &&
      EVP_CipherUpdate(ctx, data, &out, data, sealed) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_BYTES), data + sealed) ==
          1 &&
      EVP_CipherFinal_ex(ctx, data + out, &out) == 1;
  if (!opened) return fail(make_error_code(Errc::TlsBadRecord), BAD_RECORD_MAC);
  ++read_.seq;
  // The content type is the last byte that is not padding.
  std::size_t end = static_cast<std::size_t>(sealed);
  while (end > 0 && data[end - 1] == 0) --end;
  if (end == 0) return fail(make_error_code(Errc::TlsUnexpectedMessage), UNEXPECTED_MESSAGE);
  const std::uint8_t type = data[end - 1];
  const std::size_t plain = end - 1;
  if (plain > MAX_PLAINTEXT_BYTES)
    return fail(make_error_code(Errc::TlsRecordOverflow), RECORD_OVERFLOW);

  Opened result = Opened::Nothing;
  switch (type) {
    case APPLICATION_DATA:
      if (plain > 0) {
        without_data_ = 0;
        length = plain;
        return Opened::Data;
      }
      break;
    case ALERT:
      if (plain != 2) return fail(make_error_code(Errc::TlsBadRecord), DECODE_ERROR);
      if (data[1] == CLOSE_NOTIFY) return Opened::End;
      if (data[1] != USER_CANCELED) return fail(make_error_code(Errc::TlsPeerAlert), 0);
      break;
    case HANDSHAKE:
      result = handshake_messages(data, plain);
      if (result == Opened::Failed) return result;
      break;
    default:
      return fail(make_error_code(Errc::TlsUnexpectedMessage), UNEXPECTED_MESSAGE);
  }
  if (++without_data_ > MAX_RECORDS_WITHOUT_DATA)
    return fail(make_error_code(Errc::TlsNoProgress), UNEXPECTED_MESSAGE);
  return result;
}

Tls13Records::Opened Tls13Records::handshake_messages(const unsigned char* data,
                                                      std::size_t length) noexcept {
  // A client sends only KeyUpdate after the handshake here (no post-handshake authentication
  // is asked of it). A key change ends its record, so a KeyUpdate is whole and last in it.
  if (length != 4 + 1 || data[0] != KEY_UPDATE || data[1] != 0 || data[2] != 0 || data[3] != 1) {
    if (length >= 1 && data[0] == KEY_UPDATE)
      return fail(make_error_code(Errc::TlsBadRecord), DECODE_ERROR);
    return fail(make_error_code(Errc::TlsUnexpectedMessage), UNEXPECTED_MESSAGE);
  }
  const std::uint8_t request = data[4];
  if (request > 1) return fail(make_error_code(Errc::TlsBadRecord), ILLEGAL_PARAMETER);
  if (!next_key(read_, false)) return fail(make_error_code(Errc::TlsCipherFailed), 0);
  // One answer for however many requests come while the server writes nothing.
  if (request == 1) update_owed_ = true;
  return Opened::Nothing;
}

bool Tls13Records::seal(unsigned char* record, std::size_t length, std::uint8_t type) noexcept {
  if (!keyed(write_, true)) {
    error_ = make_error_code(Errc::TlsCipherFailed);
    return false;
  }
  unsigned char* data = record + HEADER_BYTES;
  data[length] = type;
  const std::size_t body = length + OVERHEAD_BYTES;
  record[0] = APPLICATION_DATA;
  record[1] = 0x03;
  record[2] = 0x03;
  record[3] = static_cast<unsigned char>(body >> 8);
  record[4] = static_cast<unsigned char>(body);
  std::array<unsigned char, 12> n{};
  nonce(write_.iv, write_.seq, n.data());
  int out = 0;
  int last = 0;
  EVP_CIPHER_CTX* ctx = write_.ctx.get();
  const bool sealed =
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, n.data(), 1) == 1 &&
      EVP_CipherUpdate(ctx, nullptr, &out, record, static_cast<int>(HEADER_BYTES)) == 1 &&
      EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(length + 1)) == 1 &&
      EVP_CipherFinal_ex(ctx, data + out, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_BYTES),
                          data + length + 1) == 1;
  if (!sealed) {
    error_ = make_error_code(Errc::TlsCipherFailed);
    return false;
  }
  ++write_.seq;
  return true;
}

bool Tls13Records::seal_key_update(unsigned char* record) noexcept {
  unsigned char* data = record + HEADER_BYTES;
  data[0] = KEY_UPDATE;
  data[1] = 0;
  data[2] = 0;
  data[3] = 1;
  data[4] = 0;  // update_not_requested: the client's own key stays as it is
  if (!seal(record, KEY_UPDATE_BYTES, HANDSHAKE)) return false;
  update_owed_ = false;
  if (!next_key(write_, true)) {
    error_ = make_error_code(Errc::TlsCipherFailed);
    return false;
  }
  return true;
}

}  // namespace kiv::http::detail
