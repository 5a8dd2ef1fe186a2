// The `ssl_*` directives, certificate pairing, and the TLS settings that servers give the
// listeners they declare with `listen ... ssl`.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kiv/facade_conf/lower/tls.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "parse_text.hpp"
#include "walk_fixture.hpp"

namespace kiv::facade_conf::lower::tls {
namespace {

using testing::lines;
using testing::lowered;
using testing::parse_text;
using testing::refused;
namespace sn = ir::server_name;

// Fresh settings with `text` applied, directive by directive; every directive must be claimed.
TlsSpec applied(const std::string& text) {
  // A helper that returns a value cannot use the fatal ASSERT macros, so problems are recorded
  // with ADD_FAILURE and the remaining directives are still applied. The caller gets whatever was
  // set up to then.
  TlsSpec spec;
  for (const Directive& d : parse_text(text)) {
    // There are three outcomes: an error for a directive that is refused, Handled for one that was
    // taken, and NotMine for a name that belongs elsewhere. The error may be read only when there
    // is no claim, hence the order of the branches.
    const Claimed claimed = apply(d, spec);
    if (!claimed) {
      ADD_FAILURE() << d.name << ": " << claimed.error().message();
    } else if (*claimed != Claim::Handled) {
      ADD_FAILURE() << d.name << " not claimed";
    }
  }
  return spec;
}

ir::CertPair pair(const std::string& cert, const std::string& key) { return {cert, key}; }

// The suite list as it appears inside the refusal texts, joined with a comma and a space. A test
// below ties it to supported_suites(), so adding or reordering a suite means editing this string
// too.
const std::string SUPPORTED =
    "ECDHE-ECDSA-AES128-GCM-SHA256, ECDHE-ECDSA-AES256-GCM-SHA384, "
    "ECDHE-ECDSA-CHACHA20-POLY1305, ECDHE-RSA-AES128-GCM-SHA256, ECDHE-RSA-AES256-GCM-SHA384, "
    "ECDHE-RSA-CHACHA20-POLY1305";

// Expected text for a piece that is an OpenSSL keyword or starts with an operator. The piece is
// quoted as it was written, so `high` and `HIGH` give different lines.
std::string keyword_refusal(const std::string& piece) {
  return "ssl_ciphers: " + piece +
         " is an OpenSSL cipher-string keyword or operator. Those (HIGH, DEFAULT, !aNULL, +RC4, "
         "@STRENGTH, ...) are not supported: the set each one expands to is decided by the "
         "OpenSSL build, kiv cannot reproduce it, and it will not guess -- a cipher policy that "
         "is guessed at is not a policy. List the suites explicitly, colon-separated. "
         "Supported: " +
         SUPPORTED;
}

// Expected text for a piece that is neither a keyword nor a supported suite. It also covers TLS
// 1.3 suite names, which explains its closing remark.
std::string not_a_suite(const std::string& piece) {
  return "ssl_ciphers: " + piece + " is not a cipher suite kiv can offer. Supported: " + SUPPORTED +
         ". (TLS 1.3 suites are not named here: those are configured with ssl_conf_command "
         "Ciphersuites, not ssl_ciphers, and kiv always offers all three.)";
}

TEST(TlsDirectives, Settings) {
  struct Case {
    std::string text;
    std::function<void(const TlsSpec&)> check;
  };
  // ssl_protocols gives true only when TLSv1.3 stands alone, and a repeat replaces the earlier
  // choice. Times are stored in whole seconds: 5m is 5 * 60 = 300, 500ms is rounded up to 1 and
  // not down to 0, and 10000000000 is cut to the 32-bit maximum 4294967295. For ssl_session_cache,
  // a later `off` clears what an earlier directive set.
  const Case cases[] = {
      {"",
       [](const TlsSpec& s) {
         // Not said is kept apart from false here. The difference ends in build(), which turns an
         // unset value into false.
         EXPECT_EQ(s.tls13_only, std::nullopt);
         EXPECT_EQ(s.session_timeout_secs, 300u);
         EXPECT_TRUE(s.session_tickets);
         EXPECT_FALSE(s.verify_client || s.prefer_server_ciphers);
         // The optionals are tested for presence only, so one line covers three settings; a
         // failure does not say which of them was set.
         EXPECT_FALSE(s.ciphers || s.session_cache || s.client_certificate);
       }},
      {"ssl_protocols TLSv1.3;", [](const TlsSpec& s) { EXPECT_EQ(s.tls13_only, true); }},
      {"ssl_protocols TLSv1.2 TLSv1.3;", [](const TlsSpec& s) { EXPECT_EQ(s.tls13_only, false); }},
      // TLS 1.3 is always offered.
      {"ssl_protocols TLSv1.2;", [](const TlsSpec& s) { EXPECT_EQ(s.tls13_only, false); }},
      {"ssl_protocols TLSv1.3; ssl_protocols TLSv1.3 TLSv1.2;",
       [](const TlsSpec& s) { EXPECT_EQ(s.tls13_only, false); }},
      // The text is kept as written, stray colons included.
      {"ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256;",
       [](const TlsSpec& s) {
         EXPECT_EQ(s.ciphers, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256");
       }},
      {"ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256::ECDHE-RSA-CHACHA20-POLY1305:;",
       [](const TlsSpec& s) {
         // Empty pieces between colons are skipped when the names are checked, but the stored text
         // is not tidied up.
         EXPECT_EQ(s.ciphers, "ECDHE-RSA-AES128-GCM-SHA256::ECDHE-RSA-CHACHA20-POLY1305:");
       }},
      {"ssl_session_timeout 5m;",
       [](const TlsSpec& s) { EXPECT_EQ(s.session_timeout_secs, 300u); }},
      {"ssl_session_timeout 500ms;",
       [](const TlsSpec& s) { EXPECT_EQ(s.session_timeout_secs, 1u); }},
      {"ssl_session_timeout 10000000000;",
       [](const TlsSpec& s) { EXPECT_EQ(s.session_timeout_secs, 4294967295u); }},
      {"ssl_session_tickets off; ssl_verify_client on; ssl_prefer_server_ciphers on;",
       [](const TlsSpec& s) {
         EXPECT_FALSE(s.session_tickets);
         EXPECT_TRUE(s.verify_client);
         EXPECT_TRUE(s.prefer_server_ciphers);
       }},
      {"ssl_verify_client on; ssl_verify_client off; ssl_session_tickets on;",
       [](const TlsSpec& s) {
         EXPECT_FALSE(s.verify_client);
         EXPECT_TRUE(s.session_tickets);
       }},
      {"ssl_client_certificate /etc/kiv/ca1.pem; ssl_client_certificate /etc/kiv/ca2.pem;",
       [](const TlsSpec& s) { EXPECT_EQ(s.client_certificate, "/etc/kiv/ca2.pem"); }},
      {"ssl_session_cache builtin; ssl_session_cache off;",
       [](const TlsSpec& s) { EXPECT_EQ(s.session_cache, std::nullopt); }},
      // Accepted and without effect, whatever their arguments.
      {"ssl_dhparam /etc/kiv/dh.pem; ssl_stapling on; ssl_stapling_verify; ssl_ecdh_curve a b;",
       [](const TlsSpec& s) { EXPECT_EQ(s, TlsSpec{}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A directive that is refused or not claimed is reported inside applied(), so the checks need
    // to look at the resulting settings only.
    c.check(applied(c.text));
  }
}

TEST(TlsDirectives, SessionCacheForms) {
  struct Case {
    std::string args;
    // No value means no cache at all, which differs from a cache of 0 entries as written by
    // `builtin:0`.
    std::optional<std::uint32_t> entries;
  };
  // A shared size is turned into entries at 4000 per 1048576 bytes: 1k is 1024 * 4000 / 1048576 =
  // 3.9, so 3, and 2K is 7.8, so 7. Several arguments add up: builtin:1000 with shared:x:1m is
  // 1000 + 4000 = 5000. `off` and `none` add nothing and do not undo their neighbours, so `off
  // builtin:7 none` is 7. 17592186044415m is the largest megabyte count whose byte size still fits
  // in 64 bits, and its entries are then cut to the 32-bit maximum.
  const Case cases[] = {
      {"shared:SSL:10m", 40000},
      {"shared:SSL:1k", 3},  // 4000 entries per megabyte, rounded down
      {"shared:SSL:1048576", 4000},
      {"shared:x:1M", 4000},
      {"shared::2K", 7},  // the zone name is not used
      {"builtin", 20480},
      {"builtin:1000", 1000},
      {"builtin:+5", 5},
      {"builtin:1000 shared:x:1m", 5000},
      {"off", std::nullopt},
      {"none off", std::nullopt},
      {"off builtin:7 none", 7},
      {"builtin:0", 0},
      // Sums and sizes saturate at the 32-bit maximum.
      {"builtin:4294967295 builtin", 4294967295u},
      {"shared:x:17592186044415m", 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto spec = applied("ssl_session_cache " + c.args + ";");
    EXPECT_EQ(spec.session_cache, c.entries);
  }
}

// Each case is one directive, refused with exactly this line and leaving the settings as they
// were.
TEST(TlsDirectives, RefusalsWithTheirTexts) {
  // The common tail of the session cache refusals; what precedes it in each case is the argument
  // that was found faulty.
  const std::string cache_form =
      " is not a supported form (expected off, none, builtin[:size], or shared:name:size)";
  struct Case {
    std::string directive;
    std::string error;
  };
  // Limits worth knowing before touching a parser: 17592186044416m is exactly 2^64 bytes and is
  // refused, one megabyte less is accepted above. A plus sign is taken in `builtin:+5` but not in
  // `shared:SSL:+1m`. Suite names are matched with their case, keywords without. A lone colon and
  // an empty string both leave no piece to check and share one message. Days are not a unit for
  // ssl_session_timeout. Directives that are accepted without effect still refuse a block.
  const Case cases[] = {
      {"ssl_certificate;", "ssl_certificate: expected 1 arguments, got 0"},
      {"ssl_certificate_key a b;", "ssl_certificate_key: expected 1 arguments, got 2"},
      {"ssl_client_certificate;", "ssl_client_certificate: expected 1 arguments, got 0"},
      {"ssl_ciphers a b;", "ssl_ciphers: expected 1 arguments, got 2"},
      {"ssl_session_timeout;", "ssl_session_timeout: expected 1 arguments, got 0"},
      {"ssl_session_tickets;", "ssl_session_tickets: expected 1 arguments, got 0"},
      {"ssl_protocols;", "ssl_protocols: expected at least 1 arguments, got 0"},
      {"ssl_session_cache;", "ssl_session_cache: expected at least 1 arguments, got 0"},
      {"ssl_protocols TLSv1.1 TLSv1.2;",
       "ssl_protocols: TLSv1.1 is not supported; kiv serves TLSv1.2 and TLSv1.3"},
      {"ssl_protocols TLSv1.3 tlsv1.2;",
       "ssl_protocols: tlsv1.2 is not supported; kiv serves TLSv1.2 and TLSv1.3"},
      // Cipher lists: keywords and operators by name, whatever their case, then other names.
      {"ssl_ciphers HIGH:!aNULL;", keyword_refusal("HIGH")},
      {"ssl_ciphers high;", keyword_refusal("high")},
      {"ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256:!MD5;", keyword_refusal("!MD5")},
      {"ssl_ciphers +RC4;", keyword_refusal("+RC4")},
      {"ssl_ciphers -kRSA;", keyword_refusal("-kRSA")},
      {"ssl_ciphers @STRENGTH;", keyword_refusal("@STRENGTH")},
      {"ssl_ciphers tlsv1.2;", keyword_refusal("tlsv1.2")},
      {"ssl_ciphers AES128-SHA;", not_a_suite("AES128-SHA")},
      {"ssl_ciphers ecdhe-rsa-aes128-gcm-sha256;", not_a_suite("ecdhe-rsa-aes128-gcm-sha256")},
      {"ssl_ciphers TLS_AES_128_GCM_SHA256;", not_a_suite("TLS_AES_128_GCM_SHA256")},
      {"ssl_ciphers :;", "ssl_ciphers: ssl_ciphers names no cipher suite"},
      {"ssl_ciphers '';", "ssl_ciphers: ssl_ciphers names no cipher suite"},
      // Session cache forms; the first bad argument is named.
      {"ssl_session_cache shared:SSL;",
       "ssl_session_cache: ssl_session_cache shared:SSL" + cache_form},
      {"ssl_session_cache builtin shared:SSL:;",
       "ssl_session_cache: ssl_session_cache shared:SSL:" + cache_form},
      {"ssl_session_cache shared:SSL:m;",
       "ssl_session_cache: ssl_session_cache shared:SSL:m" + cache_form},
      {"ssl_session_cache shared:SSL:+1m;",
       "ssl_session_cache: ssl_session_cache shared:SSL:+1m" + cache_form},
      {"ssl_session_cache shared:SSL:1g;",
       "ssl_session_cache: ssl_session_cache shared:SSL:1g" + cache_form},
      {"ssl_session_cache shared:SSL:99999999999999999999;",
       "ssl_session_cache: ssl_session_cache shared:SSL:99999999999999999999" + cache_form},
      {"ssl_session_cache shared:SSL:17592186044416m;",
       "ssl_session_cache: ssl_session_cache shared:SSL:17592186044416m" + cache_form},
      {"ssl_session_cache builtin:;", "ssl_session_cache: ssl_session_cache builtin:" + cache_form},
      {"ssl_session_cache builtin:+;",
       "ssl_session_cache: ssl_session_cache builtin:+" + cache_form},
      {"ssl_session_cache builtin:4294967296;",
       "ssl_session_cache: ssl_session_cache builtin:4294967296" + cache_form},
      {"ssl_session_cache Builtin off;",
       "ssl_session_cache: ssl_session_cache Builtin" + cache_form},
      {"ssl_session_timeout 0;",
       "ssl_session_timeout: ssl_session_timeout 0 is not a positive time (expected e.g. 300, "
       "5m, 1h)"},
      {"ssl_session_timeout 1d;",
       "ssl_session_timeout: ssl_session_timeout 1d is not a positive time (expected e.g. 300, "
       "5m, 1h)"},
      {"ssl_session_tickets yes;",
       "ssl_session_tickets: ssl_session_tickets yes is not a valid value (expected on or off)"},
      {"ssl_verify_client optional;",
       "ssl_verify_client: ssl_verify_client optional is not supported"},
      {"ssl_prefer_server_ciphers On;",
       "ssl_prefer_server_ciphers: ssl_prefer_server_ciphers On is not on or off"},
      // A directive that lost its ";" would otherwise swallow the block after it.
      {"ssl_certificate c.pem\n location / { }",
       "ssl_certificate: ssl_certificate does not take a block"},
      {"ssl_stapling on\n location / { }", "ssl_stapling: ssl_stapling does not take a block"},
  };
  // The starting settings are deliberately uneven: a.pem is paired with a.key, while b.pem still
  // waits for a key. A refused certificate or key directive that touched the pairs or the waiting
  // path would therefore show in the final comparison.
  const TlsSpec before = applied(
      "ssl_certificate a.pem; ssl_certificate_key a.key; ssl_certificate b.pem;"
      " ssl_protocols TLSv1.3; ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;"
      " ssl_session_cache builtin:10; ssl_session_timeout 60; ssl_client_certificate ca.pem;");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    const auto list = parse_text(c.directive);
    // Only list[0] is applied, so a text that parsed into more directives would be tested in part.
    // This matters for the cases with a missing semicolon, which must come out as one directive.
    ASSERT_EQ(list.size(), 1u);
    // Each case works on its own copy, so a refusal that did change something cannot spoil the
    // cases after it.
    TlsSpec spec = before;
    const Claimed claimed = apply(list[0], spec);
    // Fatal, because error() may be read only when the result holds one.
    ASSERT_FALSE(claimed.has_value());
    EXPECT_EQ(claimed.error().message(), c.error);
    // Compares the complete settings, so a partial change fails even in a field that has nothing
    // to do with the directive.
    EXPECT_EQ(spec, before);
  }
}

// The ssl_ prefix alone does not make a name this module's. An unknown name is answered with the
// value NotMine and not with an error, which leaves it to the caller to decide what becomes of the
// directive.
TEST(TlsDirectives, OnlyItsOwnNamesAreClaimed) {
  TlsSpec spec;
  for (const Directive& d : parse_text("ssl_foo on; ssl on; ssl_conf_command a b; listen 443;")) {
    SCOPED_TRACE(d.name);
    const Claimed claimed = apply(d, spec);
    ASSERT_TRUE(claimed.has_value());
    EXPECT_EQ(*claimed, Claim::NotMine);
  }
}

// The order counts because the refusal texts print the list as supported_suites() gives it.
TEST(TlsDirectives, SupportedSuitesAreListedInOrder) {
  std::string text;
  for (const std::string_view suite : supported_suites()) {
    // The separator goes before each name except the first. The view is turned into a string
    // because a character pointer and a string_view cannot be joined with plus.
    text += (text.empty() ? "" : ", ") + std::string(suite);
  }
  EXPECT_EQ(text, SUPPORTED);
  // Three ECDSA names of 29 characters and three RSA names of 27 make 168, and five separators of
  // 2 bring it to 178. The figure changes with any added suite.
  EXPECT_EQ(text.size(), 178u);
  // Every one of them is accepted on its own.
  for (const std::string_view suite : supported_suites()) {
    // The stored text must equal the name itself, so this shows both that the suite passes the
    // check and that it is kept unchanged.
    EXPECT_EQ(applied("ssl_ciphers " + std::string(suite) + ";").ciphers, suite);
  }
}

// Certificates and keys may come in any order; whichever arrives first waits for its partner. What
// is still waiting at the end does not enter the pairs and is described by unpaired_detail().
TEST(TlsPairing, CertificatesAndKeysPairInOrderOfAppearance) {
  struct Case {
    std::string text;
    std::vector<ir::CertPair> pairs;
    std::optional<std::string> detail;
  };
  // In the first case A and B both wait, then key a takes A and key b takes B: the longest waiting
  // goes first. Taking the newest first would give B the key a. In the second case key a waits and
  // A completes it at once, then B waits for b. The last two cases leave one path over, a
  // certificate and a key in turn, each with its own wording.
  const Case cases[] = {
      {"ssl_certificate A; ssl_certificate B; ssl_certificate_key a; ssl_certificate_key b;",
       {pair("A", "a"), pair("B", "b")},
       std::nullopt},
      {"ssl_certificate_key a; ssl_certificate A; ssl_certificate B; ssl_certificate_key b;",
       {pair("A", "a"), pair("B", "b")},
       std::nullopt},
      {"ssl_certificate A; ssl_certificate_key a; ssl_certificate C;",
       {pair("A", "a")},
       "ssl_certificate C has no matching ssl_certificate_key (a directive above it may be "
       "missing its semicolon, which would make this path an argument to that directive "
       "instead)"},
      {"ssl_certificate_key a; ssl_certificate_key b; ssl_certificate A;",
       {pair("A", "a")},
       "ssl_certificate_key b has no matching ssl_certificate (a directive above it may be "
       "missing its semicolon, which would make the certificate path an argument to that "
       "directive instead)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TlsSpec spec = applied(c.text);
    EXPECT_EQ(spec.pairs, c.pairs);
    EXPECT_EQ(unpaired_detail(spec), c.detail);
  }
}

TEST(TlsBuild, ListenerSettingsFromASpecWithCertificates) {
  // A certificate without a key is no pair, so there is nothing to serve with and no listener
  // settings result, even though ssl_protocols was given.
  EXPECT_EQ(build(applied("ssl_certificate A; ssl_protocols TLSv1.3;")), std::nullopt);

  const auto config = build(
      applied("ssl_certificate A; ssl_certificate_key a; ssl_client_certificate ca.pem;"
              " ssl_verify_client on; ssl_ciphers ECDHE-RSA-AES256-GCM-SHA384;"
              " ssl_session_cache shared:s:1m; ssl_session_timeout 1h; ssl_session_tickets off;"
              " ssl_prefer_server_ciphers on;"));
  ASSERT_TRUE(config.has_value());
  // Only fields that come from the directives are filled in. The SNI entries and the ALPN list
  // keep their initial values, since build() sees one server's settings and not the listener; the
  // listener tests below check those two.
  ir::TlsConfig expected;
  expected.certs = {pair("A", "a")};
  expected.client_certificate = "ca.pem";
  expected.ciphers = "ECDHE-RSA-AES256-GCM-SHA384";
  // shared:s:1m is one megabyte, so 4000 entries; the zone name s leaves no trace.
  expected.session_cache = 4000;
  expected.session_timeout_secs = 3600;
  expected.verify_client = true;
  expected.tls13_only = false;  // not said
  expected.session_tickets = false;
  expected.prefer_server_ciphers = true;
  EXPECT_EQ(*config, expected);
}

// The TLS step of the server walk.

TEST(TlsListeners, FirstServerWithCertificatesGivesTheDefaultsAndEachAddsAnSniEntry) {
  // Running both orders shows that the defaults follow the position in the configuration and not
  // anything in the servers themselves.
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    const std::string a =
        "server { listen 443 ssl; server_name a.example; ssl_certificate a.pem;"
        " ssl_certificate_key a.key; }";
    // Here server_name stands before listen, the other way round from the first server, so the
    // result must not depend on the order within a block.
    const std::string b =
        "server { server_name b.example *.b.example; listen 443 ssl; ssl_certificate b.pem;"
        " ssl_certificate_key b.key; }";
    const ir::IrConfig config = lowered("http { " + (a_first ? a + b : b + a) + " }");
    ASSERT_EQ(config.listeners.size(), 1u);
    ASSERT_TRUE(config.listeners[0].tls.has_value());
    const ir::TlsConfig& tls = *config.listeners[0].tls;
    const ir::SniCert sni_a{{sn::Exact{"a.example"}}, {pair("a.pem", "a.key")}};
    // The wildcard is stored without its star but with the leading dot, so `*.b.example` becomes
    // `.b.example`.
    const ir::SniCert sni_b{{sn::Exact{"b.example"}, sn::LeadingWildcard{".b.example"}},
                            {pair("b.pem", "b.key")}};
    EXPECT_EQ(tls.certs, a_first ? sni_a.certs : sni_b.certs);
    // The server that supplies the defaults gets an entry of its own too, and the entries stand in
    // the order of the servers.
    EXPECT_EQ(tls.sni, a_first ? (std::vector<ir::SniCert>{sni_a, sni_b})
                               : (std::vector<ir::SniCert>{sni_b, sni_a}));
    EXPECT_EQ(tls.alpn, std::vector<std::string>{"http/1.1"});
  }
}

TEST(TlsListeners, HttpLevelSettingsReachEveryServer) {
  const ir::IrConfig config = lowered(
      "http {\n"
      "  ssl_certificate site.pem; ssl_certificate_key site.key;\n"
      "  ssl_protocols TLSv1.3; ssl_session_cache shared:SSL:10m; ssl_session_timeout 10m;\n"
      "  server { listen 443 ssl; }\n"
      "  server { listen 8443 ssl; server_name other; ssl_session_cache off; }\n"
      "  server { listen 80; }\n"
      "}\n");
  // Listeners come out in the order in which the servers name them: 443, 8443, then the plain port
  // 80.
  ASSERT_EQ(config.listeners.size(), 3u);
  ASSERT_TRUE(config.listeners[0].tls.has_value());
  const ir::TlsConfig& first = *config.listeners[0].tls;
  EXPECT_EQ(first.certs, std::vector<ir::CertPair>{pair("site.pem", "site.key")});
  ASSERT_EQ(first.sni.size(), 1u);
  EXPECT_TRUE(first.sni[0].names.empty());  // a server without names still adds its entry
  EXPECT_EQ(first.sni[0].certs, first.certs);
  EXPECT_TRUE(first.tls13_only);
  // Ten megabytes at 4000 entries each; the ten minutes below are 600 seconds.
  EXPECT_EQ(first.session_cache, 40000u);
  EXPECT_EQ(first.session_timeout_secs, 600u);

  ASSERT_TRUE(config.listeners[1].tls.has_value());
  // `off` in a server must override the inherited cache. Treating it as nothing said would bring
  // back the 40000 entries of the http block.
  EXPECT_EQ(config.listeners[1].tls->session_cache, std::nullopt);  // cleared by the server
  EXPECT_TRUE(config.listeners[1].tls->tls13_only);

  // A certificate inherited from the http block is meant for the servers that listen with
  // TLS: a plain server beside them is no error.
  EXPECT_FALSE(config.listeners[2].tls.has_value());
}

TEST(TlsListeners, AServersOwnCertificatesReplaceTheInheritedOnes) {
  // The serving side presents a server's first pair, so an inherited pair standing before
  // the server's own would be presented in its place.
  const ir::IrConfig config = lowered(
      "http {\n"
      "  ssl_certificate default.pem; ssl_certificate_key default.key;\n"
      "  server { listen 443 ssl; }\n"
      "  server { listen 443 ssl; server_name b; ssl_certificate b.pem; ssl_certificate_key "
      "b.key; }\n"
      "}\n");
  ASSERT_TRUE(config.listeners[0].tls.has_value());
  const ir::TlsConfig& tls = *config.listeners[0].tls;
  // The first server writes no certificate itself, so the listener's default is the inherited
  // pair.
  EXPECT_EQ(tls.certs, std::vector<ir::CertPair>{pair("default.pem", "default.key")});
  ASSERT_EQ(tls.sni.size(), 2u);
  // The list must hold exactly one pair. If the server's certificate were added to the inherited
  // ones, default.pem would stand first.
  EXPECT_EQ(tls.sni[1].certs, std::vector<ir::CertPair>{pair("b.pem", "b.key")});

  // A key given once at the http level waits for each server's certificate.
  const ir::IrConfig shared_key = lowered(
      "http { ssl_certificate_key one.key;\n"
      "  server { listen 443 ssl; ssl_certificate a.pem; }\n"
      "  server { listen 8443 ssl; ssl_certificate b.pem; } }");
  ASSERT_EQ(shared_key.listeners.size(), 2u);
  // The waiting key is inherited by each server separately. Pairing it with a.pem in the first
  // server must not use it up, or b.pem in the second would be left without a key.
  EXPECT_EQ(shared_key.listeners[0].tls->certs,
            std::vector<ir::CertPair>{pair("a.pem", "one.key")});
  EXPECT_EQ(shared_key.listeners[1].tls->certs,
            std::vector<ir::CertPair>{pair("b.pem", "one.key")});
}

TEST(TlsListeners, AlpnFollowsTheHttp2FlagOfTheListener) {
  const ir::IrConfig config = lowered(
      "http { ssl_certificate c.pem; ssl_certificate_key c.key;\n"
      "  server { listen 443 ssl http2; listen 8443 ssl; listen 9443 ssl; }\n"
      "  server { listen 9443 ssl http2; } }");
  ASSERT_EQ(config.listeners.size(), 3u);
  // With HTTP/2 on, h2 is put before http/1.1, which stays in the list for clients that do not
  // speak HTTP/2.
  EXPECT_EQ(config.listeners[0].tls->alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(config.listeners[1].tls->alpn, std::vector<std::string>{"http/1.1"});
  // The first listen of an address decides its HTTP/2 flag.
  EXPECT_EQ(config.listeners[2].tls->alpn, std::vector<std::string>{"http/1.1"});
}

// Whether such a server is accepted depends on its position: an earlier server must already have
// given the listener its certificate.
TEST(TlsListeners, AServerWithoutCertificatesUsesTheListenersDefault) {
  const std::string with_cert =
      "server { listen 443 ssl; ssl_certificate c.pem; ssl_certificate_key c.key; }";
  const std::string without = "server { listen 443 ssl; server_name plain; }";

  const ir::IrConfig after = lowered("http { " + with_cert + without + " }");
  ASSERT_TRUE(after.listeners[0].tls.has_value());
  EXPECT_EQ(after.listeners[0].tls->sni.size(), 1u);  // no entry for the server without

  // Before any server gave the listener TLS, it has none to use; the error has no place.
  EXPECT_EQ(refused("http { " + without + with_cert + " }"),
            std::vector<std::string>{"listen: `listen ... ssl` without ssl_certificate"});
  // One error is reported for each TLS listen, so the same text appears twice, and the first one
  // does not stop the second.
  EXPECT_EQ(refused("http { server { listen 443 ssl; listen 8443 ssl; } }"),
            (std::vector<std::string>{"listen: `listen ... ssl` without ssl_certificate",
                                      "listen: `listen ... ssl` without ssl_certificate"}));
}

TEST(TlsListeners, AListenerNamedTwiceGetsTwoSniEntries) {
  const ir::IrConfig config = lowered(
      "http { server { listen 443 ssl; listen 0.0.0.0:443 ssl; ssl_certificate c.pem;"
      " ssl_certificate_key c.key; ssl_verify_client on; ssl_client_certificate ca.pem; } }");
  ASSERT_TRUE(config.listeners[0].tls.has_value());
  EXPECT_EQ(config.listeners[0].tls->sni.size(), 2u);
}

// The test is whether the server writes a certificate itself. One that is merely inherited from
// the http block passes without a TLS listen, as the plain server on port 80 showed earlier.
TEST(TlsListeners, ACertificateWrittenInAServerWithoutTlsListenIsRefused) {
  EXPECT_EQ(refused("http { server { listen 80; ssl_certificate c.pem;"
                    " ssl_certificate_key c.key; } }"),
            std::vector<std::string>{
                "ssl_certificate: a certificate is configured but no `listen ... ssl`"});
  // Also when the key is the http block's.
  EXPECT_EQ(refused("http { ssl_certificate_key c.key; server { ssl_certificate c.pem; } }"),
            std::vector<std::string>{
                "ssl_certificate: a certificate is configured but no `listen ... ssl`"});
}

TEST(TlsListeners, UnpairedCertificateIsAWarningAndThePairsStillServe) {
  // The walk is driven directly here because the warnings are read from it afterwards.
  tree::Walk walk;
  walk.http(parse_text(
      "server { listen 443 ssl; ssl_certificate A; ssl_certificate B; ssl_certificate_key a;"
      " ssl_certificate_key b; ssl_certificate C; }"));
  EXPECT_TRUE(walk.errors.empty()) << ::testing::PrintToString(lines(walk.errors));
  std::vector<std::string> warnings;
  for (const auto& w : walk.warnings) warnings.push_back(w.message());
  // Placed at the last certificate or key directive the server writes.
  EXPECT_EQ(warnings,
            std::vector<std::string>{
                "ssl_certificate: "
                "ssl_certificate C has no matching ssl_certificate_key (a directive above it may "
                "be missing its semicolon, which would make this path an argument to that "
                "directive instead) -- this server will use the listener's default "
                "certificate"});
  ASSERT_TRUE(walk.listeners[0].tls.has_value());
  // A and B were complete before C appeared, so the leftover certificate must not cost the server
  // its working pairs.
  EXPECT_EQ(walk.listeners[0].tls->certs,
            (std::vector<ir::CertPair>{pair("A", "a"), pair("B", "b")}));
}

// A listener holds one value of each of these for all its servers: a server that joins it with
// another value would silently lose its own, so the configuration is refused.
TEST(TlsListeners, ASharedSettingThatDiffersFromTheListenersIsRefused) {
  const std::string why =
      " differs from the one TLS listener 0.0.0.0:443 took from an earlier server; the servers "
      "of one listener share its TLS settings, so give them the same value (or set it once in "
      "the http block)";
  struct Case {
    std::string first;   // directives of the server that gives the listener TLS
    std::string second;  // directives of the server that joins it
    std::vector<std::string> errors;
  };
  // The comparison uses the resulting values, not the text. A server that says nothing still
  // conflicts through its defaults: TLSv1.3 alone gives true against the default false. In the
  // last case shared:a:1m and builtin:4000 both mean 4000 entries, naming both protocols equals
  // the default, and 5m equals the default 300 seconds. Where two settings differ, each gets its
  // own error.
  const Case cases[] = {
      {"",
       "ssl_verify_client on; ssl_client_certificate ca.pem;",
       {"listen: this server's ssl_verify_client" + why,
        "listen: this server's ssl_client_certificate" + why}},
      {"ssl_protocols TLSv1.3;", "", {"listen: this server's ssl_protocols" + why}},
      {"", "ssl_ciphers ECDHE-RSA-AES128-GCM-SHA256;", {"listen: this server's ssl_ciphers" + why}},
      {"ssl_prefer_server_ciphers on;",
       "",
       {"listen: this server's ssl_prefer_server_ciphers" + why}},
      {"ssl_session_cache builtin;",
       "ssl_session_cache builtin:100;",
       {"listen: this server's ssl_session_cache" + why}},
      {"", "ssl_session_timeout 1h;", {"listen: this server's ssl_session_timeout" + why}},
      {"", "ssl_session_tickets off;", {"listen: this server's ssl_session_tickets" + why}},
      // Equal values written differently are no conflict.
      {"ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:a:1m;",
       "ssl_session_cache builtin:4000; ssl_session_timeout 5m;",
       {}},
  };
  for (const bool with_cert : {true, false}) {
    // A server without certificates of its own uses the listener's, but its other settings
    // would be dropped all the same.
    const std::string cert = with_cert ? "ssl_certificate b.pem; ssl_certificate_key b.key;" : "";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.first + " | " + c.second + (with_cert ? " with" : " without"));
      const auto config = tree::lower_config(parse_text(
          "http { server { listen 443 ssl; ssl_certificate a.pem; ssl_certificate_key a.key; " +
          c.first + " }\n server { listen 443 ssl; " + cert + c.second + " } }"), resolver::no_lookup());
      // Success is turned into an empty list, so accepted and refused cases go through one
      // comparison, and error() is read only when lowering failed.
      EXPECT_EQ(config ? std::vector<std::string>{} : lines(config.error()), c.errors);
    }
  }
}

// The remedy named in the refusal text, put to use: settings written in the http block reach all
// three servers with the same value, so none of them conflicts.
TEST(TlsListeners, SharedSettingsGivenOnceAtTheHttpLevelAgree) {
  const ir::IrConfig config = lowered(
      "http { ssl_verify_client on; ssl_client_certificate ca.pem; ssl_protocols TLSv1.3;\n"
      "  server { listen 443 ssl; server_name a; ssl_certificate a.pem; ssl_certificate_key "
      "a.key; }\n"
      "  server { listen 443 ssl; server_name b; ssl_certificate b.pem; ssl_certificate_key "
      "b.key; }\n"
      "  server { listen 443 ssl; server_name c; } }");
  ASSERT_TRUE(config.listeners[0].tls.has_value());
  EXPECT_TRUE(config.listeners[0].tls->verify_client);
  // Three servers join but only a and b have certificates. Server c agrees on the shared settings
  // and adds no entry.
  EXPECT_EQ(config.listeners[0].tls->sni.size(), 2u);
}

}  // namespace
}  // namespace kiv::facade_conf::lower::tls
