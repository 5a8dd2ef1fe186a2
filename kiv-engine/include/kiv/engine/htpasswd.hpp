#pragma once

// Password files of HTTP Basic authentication, and the check of one request's credentials
// against them.
//
// Request handling reads every file that `auth_basic_user_file` names when a configuration is
// prepared (start and reload), parses it here, and keeps the result; a parse error fails the
// preparation. The parsed `Htpasswd` is immutable and shared by every serving thread of the
// generation. Per request, the credentials service splits the Authorization value with
// `parse_basic_auth` and asks `Htpasswd::verify`. Nothing here reads a file or the clock.
//
// A line is `user:stored`, where `stored` is an "$apr1$" MD5-crypt hash, "{SHA}" and the
// Base64 SHA-1 digest of the password, or the password itself. Any other hash scheme that the
// stored text announces (a "$id$" or a "{SCHEME}" prefix) is refused when the file is parsed:
// taken as plain text, the hash text itself would be the password that logs in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "kiv/common/expected.hpp"

namespace kiv::engine::htpasswd {

struct HtpasswdError {
  // `line` counts every line of the file from 1, blank and comment lines included.
  struct MissingSeparator {
    std::uint64_t line = 0;
    friend bool operator==(const MissingSeparator&, const MissingSeparator&) = default;
  };
  struct UnsupportedScheme {
    std::uint64_t line = 0;
    std::string user;
    std::string scheme;  // "bcrypt", "SHA-256 crypt", ... or the prefix itself ("$1$", "{SSHA}")
    friend bool operator==(const UnsupportedScheme&, const UnsupportedScheme&) = default;
  };

  std::variant<MissingSeparator, UnsupportedScheme> kind;

  // "line {}: missing ':' separator" or "line {}: user {} uses {}, which kiv does not support".
  // The caller puts the file's path and ": " in front.
  std::string message() const;

  friend bool operator==(const HtpasswdError&, const HtpasswdError&) = default;
};

class Htpasswd {
 public:
  // Lookups by string_view without building a std::string.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Users = std::unordered_map<std::string, std::string, NameHash, std::equal_to<>>;

  // Reads a password file: lines split at "\n" (a "\r" before it dropped), trimmed of white
  // space; blank lines and lines beginning with "#" are skipped; the rest are split at the
  // first ":" into user and stored hash, neither trimmed again. A later line for a user
  // replaces an earlier one. The first error ends the parse.
  static Expected<Htpasswd, HtpasswdError> parse(std::string_view text);

  // Whether `password` is the password of `user`; false for an unknown user.
  bool verify(std::string_view user, std::string_view password) const;

  // User name to the stored hash, exactly as written after the first colon.
  const Users& users() const noexcept { return users_; }

 private:
  Users users_;
};

// Whether `password` matches `stored`: an "$apr1$" hash, a "{SHA}" digest (which never
// matches unless it is 28 characters long), or else the plain-text password.
bool verify_hash(std::string_view stored, std::string_view password);

// The name of the scheme of a stored hash that is refused: "bcrypt" ("$2y$", "$2a$", "$2b$"),
// "SHA-256 crypt" ("$5$"), "SHA-512 crypt" ("$6$"), and for any other "$id$" prefix but
// "$apr1$" or "{SCHEME}" prefix but "{SHA}" that prefix itself. Nothing for an accepted hash.
std::optional<std::string> unsupported_scheme(std::string_view stored);

// The MD5-crypt hash of `password` in its "$apr1$" form: "$apr1$", the salt, "$" and 22
// characters of digest. The whole salt is used, however long.
std::string apr1(std::string_view password, std::string_view salt);

// `count` characters of the crypt alphabet "./0-9A-Za-z" from `value`, low six bits first.
std::string to64(std::uint32_t value, std::size_t count);

// Equality whose time depends only on the lengths, not on where the texts differ.
bool constant_time_eq(std::string_view a, std::string_view b) noexcept;

// The user and password of an Authorization value "Basic <base64>" or "basic <base64>" (the
// Base64 part trimmed of white space, decoded strictly, valid UTF-8, split at its first ":").
// Nothing for any other value.
std::optional<std::pair<std::string, std::string>> parse_basic_auth(std::string_view value);

}  // namespace kiv::engine::htpasswd
