#pragma once

// The record protection of a server's TLS 1.3 connection once its handshake is over.
//
// OpenSSL's connection object holds some 12 kB for as long as the connection lives (its record
// layer, the handshake's leftovers, two cipher contexts, the session), most of it useless once
// the handshake is done. A TLS 1.3 connection after its handshake needs much less: for each
// direction a traffic secret, the key and nonce derived from it, a sequence number and a cipher
// context. So the handshake runs in OpenSSL, which logs the two application traffic secrets
// to the context's key log callback, and this object protects the records from then on, with
// OpenSSL's ciphers: application data, alerts, and the key updates either side may start.
//
// What it accepts from the client after the handshake: application data, alerts (close_notify
// ends the stream, user_canceled is ignored, any other fails it), and KeyUpdate messages, each
// whole in its record and last in it. Anything else fails the connection with the alert the
// protocol asks for. Records that yield no data (empty ones, key updates, user_canceled) count
// toward a limit, so that a client cannot keep the thread busy without progress.
//
// Lifecycle: made when the key log gives the first secret, started when the handshake ends,
// then used by the connection's TlsRecords on its thread only.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>

namespace kiv::http::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// The key schedule of a TLS 1.3 traffic secret (RFC 8446 7.1 to 7.3) under the hash `md` of
// the connection's suite: the record key (as long as `key`) and IV it gives, and the secret
// that follows it at a key update (as long as the secret). False when the library fails.
bool tls13_traffic_keys(const EVP_MD* md, std::span<const unsigned char> secret,
                        std::span<unsigned char> key, std::span<unsigned char, 12> iv) noexcept;
bool tls13_next_secret(const EVP_MD* md, std::span<const unsigned char> secret,
                       std::span<unsigned char> next) noexcept;

class Tls13Records {
 public:
  Tls13Records() = default;
  ~Tls13Records();
  Tls13Records(const Tls13Records&) = delete;
  Tls13Records& operator=(const Tls13Records&) = delete;

  // A record's header, and the most ciphertext a TLS 1.3 record may carry (RFC 8446 5.2).
  static constexpr std::size_t HEADER_BYTES = 5;
  static constexpr std::size_t MAX_CIPHERTEXT_BYTES = 16384 + 256;
  static constexpr std::size_t MAX_PLAINTEXT_BYTES = 16384;
  // The type byte and the tag a record adds to its plaintext.
  static constexpr std::size_t OVERHEAD_BYTES = 1 + 16;
  // Records in a row that give no data before the connection is failed.
  static constexpr unsigned MAX_RECORDS_WITHOUT_DATA = 32;
  // Records one key protects before the server moves to the next one (AES-GCM's margin).
  static constexpr std::uint64_t RECORDS_PER_KEY = std::uint64_t{1} << 24;

  // A line of the key log: keeps the client's or the server's first application traffic
  // secret; ignores the others.
  void take_secret(std::string_view line) noexcept;
  bool has_secrets() const noexcept { return read_.secret_len != 0 && write_.secret_len != 0; }

  // Derives both directions' keys for the cipher suite `suite` (its two-byte code); the server
  // has written `written` records under its application key already (its session tickets).
  // False when the suite is not one this protects, or the library fails.
  bool start(std::uint16_t suite, std::uint64_t written) noexcept;

  enum class Opened : std::uint8_t { Data, Nothing, End, Failed };
  // Opens the whole record at `record` (`size` bytes, header included) in place: Data leaves
  // `length` bytes of plaintext at record + HEADER_BYTES; End is the client's close_notify;
  // Failed sets error() and the alert owed to the client (alert()).
  Opened open(unsigned char* record, std::size_t size, std::size_t& length) noexcept;

  // Seals `length` bytes of plaintext at `record` + HEADER_BYTES (with room after them for
  // OVERHEAD_BYTES) into a record of `type` in place; false when the library fails. Works
  // after a failure too, for the alert that tells the client.
  bool seal(unsigned char* record, std::size_t length, std::uint8_t type) noexcept;
  // A record of this many plaintext bytes takes this much room.
  static constexpr std::size_t record_bytes(std::size_t length) noexcept {
    return HEADER_BYTES + length + OVERHEAD_BYTES;
  }

  // The client asked for a key update, or the server's key has protected enough: a KeyUpdate
  // must go before the next record written (seal_key_update()).
  bool key_update_owed() const noexcept { return update_owed_ || write_.seq >= RECORDS_PER_KEY; }
  // Seals the KeyUpdate into `record` (room for record_bytes(KEY_UPDATE_BYTES)) and moves the
  // server to its next key.
  static constexpr std::size_t KEY_UPDATE_BYTES = 5;
  bool seal_key_update(unsigned char* record) noexcept;

  // The connection rests with nothing to read or write: the cipher contexts (some 2 kB) go,
  // and the next record makes them again from the keys.
  void rest() noexcept;

  std::error_code error() const noexcept { return error_; }
  // The fatal alert's description that a failure owes the client; 0 when none (the client
  // ended the connection with an alert of its own).
  std::uint8_t alert() const noexcept { return alert_; }

 private:
  struct Direction {
    std::array<unsigned char, 48> secret{};
    std::uint8_t secret_len = 0;
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 12> iv{};
    std::uint64_t seq = 0;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx;
  };
  bool derive(Direction& d, bool encrypt) noexcept;
  bool keyed(Direction& d, bool encrypt) noexcept;
  bool next_key(Direction& d, bool encrypt) noexcept;
  Opened fail(std::error_code error, std::uint8_t alert) noexcept;
  Opened handshake_messages(const unsigned char* data, std::size_t length) noexcept;

  Direction read_;
  Direction write_;
  const EVP_CIPHER* cipher_ = nullptr;
  const EVP_MD* hash_ = nullptr;
  std::uint8_t key_len_ = 0;
  bool update_owed_ = false;
  std::uint8_t alert_ = 0;
  unsigned without_data_ = 0;
  std::error_code error_;
};

}  // namespace kiv::http::detail
