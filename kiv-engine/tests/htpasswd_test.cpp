#include "kiv/engine/htpasswd.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kiv::engine::htpasswd {
namespace {

Htpasswd parsed(std::string_view text) {
  auto result = Htpasswd::parse(text);
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? std::move(*result) : Htpasswd{};
}

std::string parse_error(std::string_view text) {
  auto result = Htpasswd::parse(text);
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : result.error().message();
}

TEST(Apr1, MatchesTheKnownVectors) {
  // Salts of at most eight characters give what every implementation of the algorithm gives;
  // the longer ones show that the whole salt is used, not only its first eight characters.
  struct Case {
    std::string_view password;
    std::string_view salt;
    std::string_view hash;
  };
  const Case cases[] = {
      {"password", "saltsalt", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/"},
      {"password", "", "$apr1$$qjtLUZpoiD4RwXIYf4qVb0"},
      {"", "ab", "$apr1$ab$S8K6Sgp3W8c9Jb6LxgywZ."},
      // Longer than one digest: the password's alternate digest is added twice.
      {"correct horse battery staple", "01234567", "$apr1$01234567$ysQPXryudTNY9r4/hUtAg0"},
      {"password", "saltsaltLonger", "$apr1$saltsaltLonger$tMn980cwL01rBWA7eY1z81"},
      {"correct horse battery staple", "0123456789abcdefghij",
       "$apr1$0123456789abcdefghij$AeTS3SmkcQgFza4WUqNvl."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(apr1(c.password, c.salt), c.hash);
    EXPECT_TRUE(verify_hash(c.hash, c.password));
    EXPECT_FALSE(verify_hash(c.hash, std::string(c.password) + "x"));
  }
  // The text after the salt's closing "$" is the digest, compared whole.
  EXPECT_FALSE(verify_hash("$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq", "password"));
  EXPECT_FALSE(verify_hash("$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/x", "password"));
  // A salt without a closing "$" is all of the rest; the computed hash then has one more "$".
  EXPECT_FALSE(verify_hash("$apr1$saltsalt", "password"));

  EXPECT_EQ(to64(0, 2), "..");
  EXPECT_EQ(to64(63, 1), "z");
  EXPECT_EQ(to64((1u << 6) | 2u, 3), "0/.");  // low six bits first
}

TEST(ShaDigest, MatchesOnlyAWellFormedDigest) {
  struct Case {
    std::string_view stored;
    std::string_view password;
    bool accepted;
  };
  const Case cases[] = {
      {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "password", true},
      {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=", "Password", false},
      {"{SHA}2jmj7l5rSw0yVb/vlWAYkK/YBwk=", "", true},
      {"{SHA}JfOwpCDy5ASLqp0M24rdutzyYk8=", "pass:word", true},
      {"{SHA}ZNDLxfAsOQTuT0OcpHZIC2e14+E=", "\xC3\xA9t\xC3\xA9", true},
      // Anything but 28 characters after the prefix never matches.
      {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g", "password", false},
      {"{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g==", "password", false},
      {"{SHA}", "", false},
      // Neither is the stored text a plain-text password.
      {"{SHA}abc", "{SHA}abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(verify_hash(c.stored, c.password), c.accepted);
  }
}

TEST(Htpasswd, ReadsUsersLineByLine) {
  const Htpasswd file = parsed(
      "# comment\n"
      "\n"
      "plain:secret\n"
      "  spaced:secret two  \r\n"
      "spaced :other\n"
      "colons:a:b:c\n"
      "empty:\n"
      ":nameless\n"
      "apr:$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/\n"
      "sha:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=\n"
      "twice:first\n"
      "twice:second\n"
      "last:no newline at the end");
  EXPECT_EQ(file.users().size(), 10u);

  struct Case {
    std::string_view user;
    std::string_view password;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", "secret", true},
      {"plain", "secret ", false},
      {"plain", "Secret", false},
      // The line is trimmed before it is split; the parts are not trimmed again.
      {"spaced", "secret two", true},
      {"spaced ", "other", true},
      {"spaced", "other", false},
      {"colons", "a:b:c", true},
      {"empty", "", true},
      {"", "nameless", true},
      {"apr", "password", true},
      {"apr", "$apr1$saltsalt$yAAkm4libquA.ZWLHbSBq/", false},
      {"sha", "password", true},
      {"twice", "second", true},
      {"twice", "first", false},
      {"last", "no newline at the end", true},
      {"nobody", "", false},
      {"# comment", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + std::string(c.password));
    EXPECT_EQ(file.verify(c.user, c.password), c.accepted);
  }

  EXPECT_TRUE(parsed("").users().empty());
  EXPECT_TRUE(parsed("\n\n# only comments\n").users().empty());
}

TEST(Htpasswd, RefusesTheFileWithTheLineOfTheFirstError) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      // Blank and comment lines count.
      {"a:b\n\n# c\nnocolon\nalso bad\n", "line 4: missing ':' separator"},
      {"a:b\r\nnocolon\r\n", "line 2: missing ':' separator"},
      {"bob:$2y$05$abcdefghijklmnopqrstuu5",
       "line 1: user bob uses bcrypt, which kiv does not support"},
      {"x:y\nbob:$2a$10$abc", "line 2: user bob uses bcrypt, which kiv does not support"},
      {"bob:$2b$10$abc", "line 1: user bob uses bcrypt, which kiv does not support"},
      {"bob:$5$salt$hash", "line 1: user bob uses SHA-256 crypt, which kiv does not support"},
      {"bob:$6$salt$hash", "line 1: user bob uses SHA-512 crypt, which kiv does not support"},
      // Any other announced scheme is refused too, named by its prefix, rather than read as a
      // plain-text password that the hash text itself would match.
      {"bob:$1$saltsalt$hash", "line 1: user bob uses $1$, which kiv does not support"},
      {"bob:$y$j9T$salt$hash", "line 1: user bob uses $y$, which kiv does not support"},
      {"bob:$argon2id$v=19$m=65536",
       "line 1: user bob uses $argon2id$, which kiv does not support"},
      {"bob:$APR1$saltsalt$hash", "line 1: user bob uses $APR1$, which kiv does not support"},
      {"bob:{SSHA}abcdef", "line 1: user bob uses {SSHA}, which kiv does not support"},
      {"bob:{sha}W6ph5Mm5Pz8GgiULbPgzG37mj9g=",
       "line 1: user bob uses {sha}, which kiv does not support"},
      {"bob:{SHA256-CRYPT}abc", "line 1: user bob uses {SHA256-CRYPT}, which kiv does not support"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.message);
  }

  // Texts that only look a little like a scheme stay plain-text passwords.
  const Htpasswd file = parsed(
      "a:$\n"
      "b:$$x\n"
      "c:$no scheme$\n"
      "d:{}x\n"
      "e:{open\n"
      "f:$apr1\n"
      "g:dollar$1$\n");
  EXPECT_TRUE(file.verify("a", "$"));
  EXPECT_TRUE(file.verify("b", "$$x"));
  EXPECT_TRUE(file.verify("c", "$no scheme$"));
  EXPECT_TRUE(file.verify("d", "{}x"));
  EXPECT_TRUE(file.verify("e", "{open"));
  EXPECT_TRUE(file.verify("f", "$apr1"));
  EXPECT_TRUE(file.verify("g", "dollar$1$"));

  EXPECT_EQ(unsupported_scheme("$apr1$s$h"), std::nullopt);
  EXPECT_EQ(unsupported_scheme("{SHA}x"), std::nullopt);
  EXPECT_EQ(unsupported_scheme("plain"), std::nullopt);
}

TEST(ConstantTimeEq, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "xbc"));
  EXPECT_FALSE(constant_time_eq("abc", "abcd"));
  EXPECT_FALSE(constant_time_eq("", "a"));
  EXPECT_FALSE(constant_time_eq(std::string_view("a\0", 2), "a"));
}

TEST(ParseBasicAuth, SplitsOnlyAStrictBasicValue) {
  using Creds = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    std::string_view value;
    Creds creds;
  };
  const Case cases[] = {
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", Creds{{"Aladdin", "open sesame"}}},
      {"basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", Creds{{"Aladdin", "open sesame"}}},
      // The Base64 part is trimmed at both ends.
      {"Basic   QWxhZGRpbjpvcGVuIHNlc2FtZQ==  ", Creds{{"Aladdin", "open sesame"}}},
      // The password keeps its colons; either part may be empty.
      {"Basic dTpwOnE6", Creds{{"u", "p:q:"}}},                           // u:p:q:
      {"Basic OnB3", Creds{{"", "pw"}}},                                  // :pw
      {"Basic dTo=", Creds{{"u", ""}}},                                   // u:
      {"Basic w6l0w6k6cMOp", Creds{{"\xC3\xA9t\xC3\xA9", "p\xC3\xA9"}}},  // été:pé
      // Scheme spelled otherwise, or without its space.
      {"BASIC QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"BaSiC QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"BasicQWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"Basic\tQWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"Bearer QWxhZGRpbjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"Basic", std::nullopt},
      {"Basic ", std::nullopt},
      // No colon after decoding.
      {"Basic QWxhZGRpbg==", std::nullopt},  // Aladdin
      // Loose Base64.
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ", std::nullopt},
      {"Basic QWxhZGRp bjpvcGVuIHNlc2FtZQ==", std::nullopt},
      {"Basic QWxhZGRpbjpvcGVuIHNlc2FtZR==", std::nullopt},
      // Bytes that are not UTF-8.
      {"Basic /zp4", std::nullopt},  // FF ":" "x"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse_basic_auth(c.value), c.creds);
  }
}

}  // namespace
}  // namespace kiv::engine::htpasswd
