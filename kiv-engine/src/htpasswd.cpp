/*
 * Reads a password table of "user:stored" lines and checks passwords against it. Parsing refuses a
 * stored value that announces a scheme the check cannot compute, so a parsed table holds three
 * forms: "$apr1$" hashes, "{SHA}" digests and plain text. For the two hashed forms, the check
 * computes the digest again through OpenSSL, writes it in the same text form and compares the
 * texts. A digest that cannot be computed ends in a refusal, not in an error. Splitting a Basic
 * authorization value into user and password stands apart and touches no table.
 */
#include "kiv/engine/htpasswd.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "kiv/common/base64.hpp"
#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"

namespace kiv::engine::htpasswd {

namespace {

constexpr std::string_view APR1_MAGIC = "$apr1$";
constexpr std::string_view SHA_PREFIX = "{SHA}";
// "{SHA}" and the 28 Base64 characters of a 20-byte digest.
constexpr std::size_t SHA_STORED_BYTES = 33;

// A character's position is the six-bit value it stands for. The order differs from that of
// Base64, so the two encodings cannot replace each other.
constexpr std::string_view CRYPT_ALPHABET =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The digests, fetched from the process's cryptographic provider once and never freed: they
// are immutable and every thread may use them at once. Null when the provider has none.
const EVP_MD* md5_digest() noexcept {
  // The static is initialised once, so a failed fetch is remembered too: the null stays for the
  // life of the process and apr1() returns an empty string from then on.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}
const EVP_MD* sha1_digest() noexcept {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One digest context, started afresh for each digest it computes.
class Digest {
 public:
  // A null `md` gives a null context, which start() turns into a lasting failure, so callers may
  // pass the result of md5_digest() unchecked.
  explicit Digest(const EVP_MD* md) : md_(md), ctx_(md ? EVP_MD_CTX_new() : nullptr) {}

  bool ok() const noexcept { return ok_ && ctx_ != nullptr; }

  // Must come before the first add() and again after each end(). Without a context it clears
  // `ok_`, and the short-circuit in add() and end() then keeps them from touching the null
  // pointer.
  void start() { ok_ = ok_ && ctx_ && EVP_DigestInit_ex2(ctx_.get(), md_, nullptr) == 1; }
  void add(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
  }
  void add(const unsigned char* bytes, std::size_t n) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes, n) == 1;
  }
  // Writes the whole digest, so `out` must have room for it: 16 bytes for MD5. After an earlier
  // failure `out` is left untouched.
  void end(unsigned char* out) { ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), out, nullptr) == 1; }

 private:
  const EVP_MD* md_;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
  // Once false it stays false, so a caller can run a long series of steps and ask ok() once at the
  // end.
  bool ok_ = true;
};

bool is_scheme_id_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool is_scheme_name_char(char c) noexcept { return is_scheme_id_char(c) || c == '_' || c == '.'; }

// The "$id$" or "{NAME}" prefix that announces a hash scheme, or the empty view when `stored`
// begins with neither.
std::string_view scheme_prefix(std::string_view stored) noexcept {
  // Three characters make the shortest prefix, such as "$1$".
  if (stored.size() < 3) return {};
  const char open = stored.front();
  if (open != '$' && open != '{') return {};
  const char close = open == '$' ? '$' : '}';
  std::size_t i = 1;
  while (i < stored.size() &&
         (open == '$' ? is_scheme_id_char(stored[i]) : is_scheme_name_char(stored[i]))) {
    ++i;
  }
  // Refuses an empty name ("$$"), a name that runs to the end of the value, and one stopped by
  // some other character. "{a b}" stops at the space and so counts as no prefix.
  if (i == 1 || i == stored.size() || stored[i] != close) return {};
  return stored.substr(0, i + 1);
}

// Writes the lowest six bits first, and drops any bits above 6 * `count`. For value 64 and count
// 2, 64 & 63 is 0, giving '.', then 64 >> 6 is 1, giving '/': the result is "./".
void append_to64(std::string& out, std::uint32_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    out += CRYPT_ALPHABET[value & 63];
    value >>= 6;
  }
}

}  // namespace

std::string HtpasswdError::message() const {
  return std::visit(overloaded{
                        [](const MissingSeparator& e) {
                          return fmt::format("line {}: missing ':' separator", e.line);
                        },
                        [](const UnsupportedScheme& e) {
                          return fmt::format("line {}: user {} uses {}, which kiv does not support",
                                             e.line, e.user, e.scheme);
                        },
                    },
                    kind);
}

// Stops at the first bad line and returns no partial table. Blank and comment lines are skipped
// but still counted, so the line number in an error matches the text.
Expected<Htpasswd, HtpasswdError> Htpasswd::parse(std::string_view text) {
  Htpasswd out;
  std::uint64_t line_no = 0;
  std::size_t pos = 0;
  // With `<=`, a text that ends in a newline yields one last empty line, which is skipped. Setting
  // `pos` to `end + 1` then passes the size and ends the loop.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    ++line_no;
    // Trimming also drops the "\r" of a CRLF line end.
    const std::string_view line = common::trim_ascii_space(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;

    // Only the first colon separates: "a:b:c" gives user "a" and stored value "b:c".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(HtpasswdError{HtpasswdError::MissingSeparator{line_no}});
    }
    const std::string_view user = line.substr(0, colon);
    const std::string_view stored = line.substr(colon + 1);
    if (auto scheme = unsupported_scheme(stored)) {
      return std::unexpected(HtpasswdError{
          HtpasswdError::UnsupportedScheme{line_no, std::string(user), std::move(*scheme)}});
    }
    // For a user listed twice the later line wins.
    if (auto it = out.users_.find(user); it != out.users_.end()) {
      it->second.assign(stored);
    } else {
      out.users_.emplace(std::string(user), std::string(stored));
    }
  }
  return out;
}

bool Htpasswd::verify(std::string_view user, std::string_view password) const {
  const auto it = users_.find(user);
  return it != users_.end() && verify_hash(it->second, password);
}

// The prefix alone decides how `stored` is read; a value with neither prefix is compared with the
// password as it stands.
bool verify_hash(std::string_view stored, std::string_view password) {
  if (stored.starts_with(APR1_MAGIC)) {
    const std::string_view rest = stored.substr(APR1_MAGIC.size());
    // Without a closing '$' the whole rest becomes the salt. The computed text then adds '$' and
    // 22 characters to it, so it is longer than `stored` and cannot match.
    const std::string_view salt = rest.substr(0, rest.find('$'));
    const std::string computed = apr1(password, salt);
    // An empty result is how apr1() reports a digest failure.
    return !computed.empty() && constant_time_eq(computed, stored);
  }
  if (stored.starts_with(SHA_PREFIX)) {
    if (stored.size() != SHA_STORED_BYTES) return false;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digest_bytes = 0;
    const EVP_MD* md = sha1_digest();
    if (md == nullptr || EVP_Digest(password.data(), password.size(), digest.data(), &digest_bytes,
                                    md, nullptr) != 1) {
      return false;
    }
    const std::string encoded = common::base64::encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest_bytes));
    return constant_time_eq(encoded, stored.substr(SHA_PREFIX.size()));
  }
  return constant_time_eq(stored, password);
}

// Gives the name to show for a scheme that verify_hash() cannot check, or nothing for one it can.
// Without this test such a hash would be compared as plain text. An unlisted scheme is named by
// its prefix alone, "{SSHA}" for "{SSHA}abc", so no hash characters reach the error message.
std::optional<std::string> unsupported_scheme(std::string_view stored) {
  if (stored.starts_with("$2y$") || stored.starts_with("$2a$") || stored.starts_with("$2b$")) {
    return "bcrypt";
  }
  if (stored.starts_with("$5$")) return "SHA-256 crypt";
  if (stored.starts_with("$6$")) return "SHA-512 crypt";
  const std::string_view prefix = scheme_prefix(stored);
  if (prefix.empty() || prefix == APR1_MAGIC || prefix == SHA_PREFIX) return std::nullopt;
  return std::string(prefix);
}

// Returns the full stored form, "$apr1$", salt, '$' and 22 characters, so verify_hash() can
// compare it whole. The salt is used exactly as given, and an empty string means that a digest
// step failed.
std::string apr1(std::string_view password, std::string_view salt) {
  constexpr std::size_t MD5_BYTES = 16;
  Digest md(md5_digest());
  unsigned char alt[MD5_BYTES];
  unsigned char final[MD5_BYTES];

  md.start();
  md.add(password);
  md.add(salt);
  md.add(password);
  md.end(alt);

  md.start();
  md.add(password);
  md.add(APR1_MAGIC);
  md.add(salt);
  // Adds as many bytes of `alt` as the password has, repeating it as needed: a 20-byte password
  // takes 16 bytes and then 4.
  for (std::size_t left = password.size(); left > 0;) {
    const std::size_t n = std::min(left, MD5_BYTES);
    md.add(alt, n);
    left -= n;
  }
  // The algorithm's odd step: for each bit of the password's length, a zero byte for a set
  // bit and the password's first byte for a clear one.
  static constexpr unsigned char ZERO = 0;
  // Goes from the lowest bit up. Length 6 is binary 110, so it adds the first byte, then two zero
  // bytes. An empty password adds nothing.
  for (std::size_t bits = password.size(); bits != 0; bits >>= 1) {
    if (bits & 1) {
      md.add(&ZERO, 1);
    } else {
      md.add(password.substr(0, 1));
    }
  }
  md.end(final);

  // 1000 rounds that make each guess cost as much.
  for (int round = 0; round < 1000; ++round) {
    md.start();
    // Round 0 hashes the previous digest, then the password; round 1 hashes password, salt,
    // password, digest. The order of the parts is part of the format, so changing it would make
    // existing hashes fail.
    if (round & 1) {
      md.add(password);
    } else {
      md.add(final, MD5_BYTES);
    }
    if (round % 3 != 0) md.add(salt);
    if (round % 7 != 0) md.add(password);
    if (round & 1) {
      md.add(final, MD5_BYTES);
    } else {
      md.add(password);
    }
    md.end(final);
  }
  // Checked before `final` is read, because a failed step may have left it uninitialised.
  if (!md.ok()) return {};

  std::string out;
  out.reserve(APR1_MAGIC.size() + salt.size() + 1 + 22);
  out += APR1_MAGIC;
  out += salt;
  out += '$';
  const auto group = [&](int a, int b, int c) {
    append_to64(out, (std::uint32_t{final[a]} << 16) | (std::uint32_t{final[b]} << 8) | final[c],
                4);
  };
  // Five groups of three bytes give 20 characters and the last byte gives 2, the 22 reserved
  // above. The byte order is fixed by the format.
  group(0, 6, 12);
  group(1, 7, 13);
  group(2, 8, 14);
  group(3, 9, 15);
  group(4, 10, 5);
  append_to64(out, final[11], 2);
  return out;
}

std::string to64(std::uint32_t value, std::size_t count) {
  std::string out;
  out.reserve(count);
  append_to64(out, value, count);
  return out;
}

bool constant_time_eq(std::string_view a, std::string_view b) noexcept {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  // The library's comparison folds every byte pair before it answers.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Accepts just the two spellings tested below. Returns nothing for bad Base64, for text that is
// not UTF-8 or for a missing colon.
std::optional<std::pair<std::string, std::string>> parse_basic_auth(std::string_view value) {
  std::string_view rest;
  if (value.starts_with("Basic ") || value.starts_with("basic ")) {
    rest = value.substr(6);
  } else {
    return std::nullopt;
  }
  auto decoded = common::base64::decode(common::trim_ascii_space(rest));
  if (!decoded || !common::is_valid_utf8(*decoded)) return std::nullopt;
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::pair<std::string, std::string> out;
  // The password is copied out before the resize cuts it off. It may hold colons itself: "u:p:q"
  // gives "u" and "p:q".
  out.second = decoded->substr(colon + 1);
  decoded->resize(colon);
  out.first = std::move(*decoded);
  return out;
}

}  // namespace kiv::engine::htpasswd
