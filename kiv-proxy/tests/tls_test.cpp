#include "kiv/proxy/tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "tls_support.hpp"

namespace kiv::proxy::tls {
namespace {

using core::IoErrorKind;
using namespace test_support;  // NOLINT: the helpers of tls_support.hpp
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keys and certificates are made once for the whole suite: a root CA with an intermediate,
// server certificates for the names the listeners choose between, and client certificates of
// every kind the verdict tells apart.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ids_ = new Ids();
    Ids& i = *ids_;
    i.ca = make_identity({.cn = "Test Root", .ca = true});
    i.intermediate = make_identity({.cn = "Test Intermediate", .ca = true}, &i.ca);
    i.other_ca = make_identity({.cn = "Other Root", .ca = true});
    const auto server = [&](const char* cn, KeyType type = KeyType::Ec) {
      return make_identity({.cn = cn, .dns = {cn}, .server_auth = true}, &i.ca, type);
    };
    i.fallback = server("default.test");
    i.org = server("wild.example.org");
    i.b_org = server("wild.b.example.org");
    i.app = server("app.example.org");
    i.rsa = server("rsa.example.org", KeyType::Rsa);
    i.client = make_identity({.cn = "client", .client_auth = true}, &i.intermediate);
    i.client_direct = make_identity({.cn = "client direct"}, &i.ca);
    i.client_expired = make_identity(
        {.cn = "expired", .client_auth = true, .valid_from_secs = -7200, .valid_until_secs = -60},
        &i.ca);
    i.client_unknown = make_identity({.cn = "stranger", .client_auth = true}, &i.other_ca);
    i.client_server_only = make_identity({.cn = "server only", .server_auth = true}, &i.ca);
  }
  static void TearDownTestSuite() {
    delete ids_;
    ids_ = nullptr;
  }

  struct Ids {
    Identity ca, intermediate, other_ca;
    Identity fallback, org, b_org, app, rsa;
    Identity client, client_direct, client_expired, client_unknown, client_server_only;
  };
  static const Ids& ids() { return *ids_; }

  // The certificate file (the identity's certificate, then `chain`) and the key file.
  ir::CertPair write_pair(const std::string& name, const Identity& id,
                          const std::vector<const Identity*>& chain = {}) {
    std::string certs = cert_pem(id.cert.get());
    for (const Identity* extra : chain) certs += cert_pem(extra->cert.get());
    return {dir_.write(name + ".pem", certs), dir_.write(name + ".key", key_pem(id.key.get()))};
  }

  ir::TlsConfig settings() {
    ir::TlsConfig tls;
    tls.certs = {write_pair("default", ids().fallback)};
    tls.alpn = {"http/1.1"};
    return tls;
  }

  std::shared_ptr<const ServerConfig> build(const ir::TlsConfig& tls,
                                            const AcceptorOptions& options = {}) {
    auto config = acceptor(tls, options);
    EXPECT_TRUE(config.has_value()) << config.error().message();
    return config ? *config : nullptr;
  }

  e2e::TempDir dir_;

 private:
  static Ids* ids_;
};

TlsTest::Ids* TlsTest::ids_ = nullptr;

// --- Files ---------------------------------------------------------------------------------

TEST_F(TlsTest, LoadersTakeTheirBlocksAndSkipTheRest) {
  const std::string ca = cert_pem(ids().ca.cert.get());
  const std::string leaf = cert_pem(ids().fallback.cert.get());
  const std::string key = key_pem(ids().fallback.key.get());
  const std::string mixed = dir_.write(
      "mixed.pem", "a comment before\n" + leaf + key + "text between\n" + ca + "after\n");

  auto certs = load_certs(mixed);
  ASSERT_TRUE(certs) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  const auto der_of = [](X509* cert) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
    return der;
  };
  EXPECT_EQ((*certs)[0], der_of(ids().fallback.cert.get()));
  EXPECT_EQ((*certs)[1], der_of(ids().ca.cert.get()));

  // A key after a certificate; and each form the loaders know.
  struct Case {
    std::string text;
    PrivateKeyDer::Form form;
  };
  const Case cases[] = {
      {leaf + key, PrivateKeyDer::Form::Pkcs8},
      {key_pem(ids().fallback.key.get(), true), PrivateKeyDer::Form::Sec1},
      {key_pem(ids().rsa.key.get(), true), PrivateKeyDer::Form::Pkcs1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    auto loaded = load_key(dir_.write("key.pem", c.text));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->form, c.form);
  }
}

TEST_F(TlsTest, LoadersRefuseFilesWithTheirPath) {
  const std::string cert = cert_pem(ids().fallback.cert.get());
  const std::string key = key_pem(ids().fallback.key.get());
  const std::string encrypted =
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool key;                            // load_key, else load_certs
    std::string message;                 // after "{path}: "
    IoErrorKind kind;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, "No such file or directory (os error 2)",
       IoErrorKind::NotFound},
      {"empty", "", false, "no certificates found", IoErrorKind::InvalidData},
      {"only a key", key, false, "no certificates found", IoErrorKind::InvalidData},
      {"only a certificate", cert, true, "no private key found", IoErrorKind::InvalidData},
      {"an encrypted key", encrypted, true, "no private key found", IoErrorKind::InvalidData},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", false, "",
       IoErrorKind::InvalidData},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAAAA\n", false, "", IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path =
        c.content ? dir_.write("bad.pem", *c.content) : dir_.file("missing.pem");
    const auto error = c.key ? load_key(path).error() : load_certs(path).error();
    EXPECT_EQ(error.kind(), c.kind);
    if (c.message.empty()) {
      // The PEM reader's own words follow the path.
      EXPECT_THAT(error.message(), StartsWith(path + ": "));
      EXPECT_GT(error.message().size(), path.size() + 2);
    } else {
      EXPECT_EQ(error.message(), path + ": " + c.message);
    }
  }
}

TEST_F(TlsTest, CertifiedKeyTakesTheFirstPairAndRefusesAKeyOfAnotherCertificate) {
  // The second pair is never read: its files need not exist.
  ir::CertPair first = write_pair("first", ids().fallback, {&ids().ca});
  auto key = certified_key(std::vector<ir::CertPair>{first, {"/nonexistent.pem", "/no.key"}});
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(common_name((*key)->leaf()), "default.test");
  ASSERT_EQ(sk_X509_num((*key)->rest()), 1);
  EXPECT_EQ(common_name(sk_X509_value((*key)->rest(), 0)), "Test Root");

  auto none = certified_key({});
  EXPECT_EQ(none.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(none.error().message(), "no certificate configured");

  // A key of another certificate is refused now, naming both files, not by every client later.
  const ir::CertPair other = write_pair("other", ids().app);
  auto mismatch = certified_key(std::vector<ir::CertPair>{{first.cert, other.key}});
  EXPECT_EQ(mismatch.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(mismatch.error().message(),
            other.key + ": private key does not match the " + "certificate in " + first.cert);

  // A certificate block whose content is no certificate.
  const std::string junk =
      dir_.write("junk.pem", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n");
  auto unparsable = certified_key(std::vector<ir::CertPair>{{junk, first.key}});
  EXPECT_EQ(unparsable.error().kind(), IoErrorKind::InvalidData);
  EXPECT_THAT(unparsable.error().message(), StartsWith(junk + ": "));
}

TEST(Tls12SuitesTest, NamesMapToSuitesExactly) {
  struct Case {
    std::string text;
    std::vector<std::string_view> suites;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"ECDHE-RSA-AES128-GCM-SHA256::ECDHE-RSA-AES256-GCM-SHA384",
       {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"},
       ""},
      {"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:",
       {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
       ""},
      {"ecdhe-rsa-aes128-gcm-sha256",
       {},
       "ssl_ciphers: cannot map \"ecdhe-rsa-aes128-gcm-sha256\" to a cipher suite"},
      {"ECDHE-RSA-AES128-GCM-SHA256: HIGH",
       {},
       "ssl_ciphers: cannot map \" HIGH\" to a cipher suite"},
      {":::", {}, "ssl_ciphers: names no usable cipher suite"},
      {"", {}, "ssl_ciphers: names no usable cipher suite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto suites = tls12_suites(c.text);
    if (c.suites.empty()) {
      ASSERT_FALSE(suites);
      EXPECT_EQ(suites.error().kind(), IoErrorKind::InvalidInput);
      EXPECT_EQ(suites.error().message(), c.error);
    } else {
      ASSERT_TRUE(suites) << suites.error().message();
      EXPECT_EQ(*suites, c.suites);
    }
  }
}

TEST(RotationPeriodTest, HalfTheTimeoutAndAtLeastASecond) {
  EXPECT_EQ(rotation_period(0), 1u);
  EXPECT_EQ(rotation_period(1), 1u);
  EXPECT_EQ(rotation_period(3), 1u);
  EXPECT_EQ(rotation_period(300), 150u);
}

// --- Certificate choice --------------------------------------------------------------------

TEST_F(TlsTest, SniResolverPrefersExactNamesThenTheLongestSuffix) {
  const auto key = [&](const Identity& id) {
    auto k = certified_key(std::vector<ir::CertPair>{write_pair(common_name(id.cert.get()), id)});
    EXPECT_TRUE(k);
    return *k;
  };
  const auto fallback = key(ids().fallback);
  const auto org = key(ids().org);
  const auto b_org = key(ids().b_org);
  const auto app = key(ids().app);
  const auto net = key(ids().rsa);
  // ".example.net" as a dot form: the suffix and the domain itself.
  const SniResolver resolver(
      {{"app.example.org", app}, {"example.net", net}},
      {{".example.org", org}, {".b.example.org", b_org}, {".example.net", net}}, fallback);
  struct Case {
    std::string name;
    std::shared_ptr<const CertifiedKey> want;
  };
  const Case cases[] = {
      {"", fallback},           {"unknown.test", fallback},   {"a.b.example.org", b_org},
      {"c.example.org", org},   {"example.org", fallback},  // a suffix does not take the bare
                                                            // domain
      {"App.Example.ORG", app}, {"x.app.example.org", org},   {"example.net", net},
      {"www.EXAMPLE.net", net}, {"notexample.org", fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolver.choose(c.name), c.want);
  }
}

TEST_F(TlsTest, HandshakesGetTheCertificateTheirNameChooses) {
  ir::TlsConfig tls = settings();
  tls.sni = {
      {{ir::server_name::LeadingWildcard{".example.org"}}, {write_pair("org", ids().org)}},
      {{ir::server_name::LeadingWildcard{".b.example.org"}}, {write_pair("b", ids().b_org)}},
      {{ir::server_name::Exact{"app.example.org"}, ir::server_name::TrailingWildcard{"app."}},
       {write_pair("app", ids().app)}},
      // An RSA certificate beside an ECDSA default: only it may be sent for its name.
      {{ir::server_name::Exact{"rsa.example.org"}}, {write_pair("rsa", ids().rsa)}},
  };
  const auto config = build(tls);
  ASSERT_TRUE(config);
  struct Case {
    std::optional<std::string> name;
    int version;
    std::string cn;
  };
  const Case cases[] = {
      {std::nullopt, TLS1_3_VERSION, "default.test"},
      {"nothing.test", TLS1_3_VERSION, "default.test"},
      {"a.b.example.org", TLS1_3_VERSION, "wild.b.example.org"},
      {"c.example.org", TLS1_2_VERSION, "wild.example.org"},
      {"App.Example.ORG", TLS1_3_VERSION, "app.example.org"},
      {"app.example.com", TLS1_3_VERSION, "default.test"},  // prefix names choose nothing
      {"rsa.example.org", TLS1_2_VERSION, "rsa.example.org"},
      {"rsa.example.org", TLS1_3_VERSION, "rsa.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(no name)") + " " + std::to_string(c.version));
    const Handshake h = handshake(*config, {.server_name = c.name, .max_version = c.version});
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.server_cert_cn(), c.cn);
  }
}

// What a connection needs of its configuration lives with the TLS library's context, so a
// connection outlives the configuration object it was made from.
TEST_F(TlsTest, ConnectionsOutliveTheConfigurationObject) {
  ir::TlsConfig tls = settings();
  tls.alpn = {"h2", "http/1.1"};
  tls.sni = {{{ir::server_name::Exact{"app.example.org"}}, {write_pair("app", ids().app)}}};
  auto config = build(tls);
  ASSERT_TRUE(config);
  SSL_CTX* ctx = config->native_handle();
  ASSERT_EQ(SSL_CTX_up_ref(ctx), 1);
  config.reset();
  const ServerConfig held{SslCtxPtr(ctx)};
  const Handshake h =
      handshake(held, {.server_name = "app.example.org", .alpn = {"http/1.1", "h2"}});
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.server_cert_cn(), "app.example.org");
  EXPECT_EQ(h.alpn(), "h2");
  EXPECT_TRUE(h.session());
}

// --- Protocols -----------------------------------------------------------------------------

TEST_F(TlsTest, AlpnChoosesInTheListenersOrder) {
  struct Case {
    std::vector<std::string> listener;
    std::vector<std::string> client;
    bool ok;
    std::string selected;
  };
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, true, "h2"},
      {{"h2", "http/1.1"}, {"http/1.1"}, true, "http/1.1"},
      {{"http/1.1"}, {"h2", "http/1.1"}, true, "http/1.1"},
      {{}, {"h2", "http/1.1"}, true, "http/1.1"},  // nothing configured offers HTTP/1.1
      {{"h2", "http/1.1"}, {}, true, ""},          // no ALPN: HTTP/1.1 without a word
      {{"http/1.1"}, {"h2"}, false, ""},           // no common protocol: refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.listener) + " " + ::testing::PrintToString(c.client));
    ir::TlsConfig tls = settings();
    tls.alpn = c.listener;
    const auto config = build(tls);
    ASSERT_TRUE(config);
    const Handshake h = handshake(*config, {.alpn = c.client});
    EXPECT_EQ(h.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(h.alpn(), c.selected);
    }
  }
}

TEST_F(TlsTest, VersionsSuitesAndGroups) {
  const auto cipher = [](const Handshake& h) {
    return std::string(SSL_CIPHER_get_name(SSL_get_current_cipher(h.client.get())));
  };
  {
    SCOPED_TRACE("defaults");
    const auto config = build(settings());
    const Handshake h13 = handshake(*config);
    ASSERT_TRUE(h13.ok);
    EXPECT_EQ(SSL_version(h13.client.get()), TLS1_3_VERSION);
    EXPECT_EQ(SSL_get_negotiated_group(h13.server.get()), NID_X25519);
    const Handshake h12 = handshake(*config, {.max_version = TLS1_2_VERSION});
    ASSERT_TRUE(h12.ok);
    EXPECT_EQ(SSL_version(h12.client.get()), TLS1_2_VERSION);
    const Handshake old = handshake(*config, {.max_version = TLS1_1_VERSION});
    EXPECT_FALSE(old.ok);
  }
  {
    SCOPED_TRACE("TLS 1.3 only");
    ir::TlsConfig tls = settings();
    tls.tls13_only = true;
    tls.ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
    const auto config = build(tls);
    EXPECT_TRUE(handshake(*config).ok);
    EXPECT_FALSE(handshake(*config, {.max_version = TLS1_2_VERSION}).ok);
  }
  {
    SCOPED_TRACE("the listener's suites, in the client's order unless the server's is preferred");
    ir::TlsConfig tls = settings();
    tls.ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256";
    const ClientOptions client{
        .max_version = TLS1_2_VERSION,
        .tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"};
    const Handshake clients = handshake(*build(tls), client);
    ASSERT_TRUE(clients.ok);
    EXPECT_EQ(cipher(clients), "ECDHE-ECDSA-AES128-GCM-SHA256");
    tls.prefer_server_ciphers = true;
    const Handshake servers = handshake(*build(tls), client);
    ASSERT_TRUE(servers.ok);
    EXPECT_EQ(cipher(servers), "ECDHE-ECDSA-AES256-GCM-SHA384");
    // A suite the listener does not name is not agreed on.
    EXPECT_FALSE(handshake(*build(tls), {.max_version = TLS1_2_VERSION,
                                         .tls12_ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"})
                     .ok);
  }
}

// --- Resumption ----------------------------------------------------------------------------

TEST_F(TlsTest, SessionsResumeByTicketOrCache) {
  struct Case {
    bool tickets;
    std::optional<std::uint32_t> cache;
    int version;
    bool reused;
  };
  const Case cases[] = {
      {true, std::nullopt, TLS1_3_VERSION, true},
      {true, std::nullopt, TLS1_2_VERSION, true},
      {false, 1000, TLS1_3_VERSION, true},
      {false, 1000, TLS1_2_VERSION, true},
      {false, std::nullopt, TLS1_3_VERSION, false},
      {false, std::nullopt, TLS1_2_VERSION, false},
      {false, 0, TLS1_2_VERSION, false},  // a cache of no sessions is none
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tickets " << c.tickets << " cache "
                                      << (c.cache ? std::to_string(*c.cache) : "none")
                                      << " version " << std::hex << c.version);
    ir::TlsConfig tls = settings();
    tls.session_tickets = c.tickets;
    tls.session_cache = c.cache;
    const auto config = build(tls);
    const Handshake first = handshake(*config, {.max_version = c.version});
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.reused());
    const SessionPtr session = first.session();
    const Handshake second =
        handshake(*config, {.max_version = c.version, .session = session.get()});
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.reused(), c.reused);
  }
}

// Every ticket costs the server a key derivation and a sealing: a full TLS 1.3 handshake issues
// one, and that one resumes.
TEST_F(TlsTest, EveryTls13HandshakeIssuesOneTicket) {
  struct Case {
    bool tickets;
    std::optional<std::uint32_t> cache;
    int issued;
  };
  const Case cases[] = {
      {true, std::nullopt, 1},
      {true, 1000, 1},
      {false, 1000, 1},  // a ticket naming the cached session
      {false, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tickets " << c.tickets << " cache "
                                      << (c.cache ? std::to_string(*c.cache) : "none"));
    ir::TlsConfig tls = settings();
    tls.session_tickets = c.tickets;
    tls.session_cache = c.cache;
    const auto config = build(tls);
    int seen = 0;
    const Handshake first = handshake(*config, {.sessions_seen = &seen});
    ASSERT_TRUE(first.ok);
    const SessionPtr session = first.session();
    EXPECT_EQ(seen, c.issued);
    if (c.issued == 0) continue;
    // A client uses a ticket once: a resumed handshake gives it the next one, so that its
    // next connection resumes as well.
    // Counting the tickets leaves the client without a session store of its own, so that it
    // uses each ticket once, as a TLS 1.3 client does: the third connection resumes only with
    // the ticket the second one was given.
    int counted = 0;
    const Handshake second =
        handshake(*config, {.session = session.get(), .sessions_seen = &counted});
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.reused());
    const SessionPtr next = second.session();
    const Handshake third = handshake(*config, {.session = next.get()});
    ASSERT_TRUE(third.ok);
    EXPECT_TRUE(third.reused());
  }
}

// The vector a ticket was sealed with: the ticket is the key's name (16 bytes), the vector
// (16 bytes), the sealed session and its MAC.
std::string ticket_iv(const SSL_SESSION* session) {
  const unsigned char* ticket = nullptr;
  std::size_t length = 0;
  SSL_SESSION_get0_ticket(session, &ticket, &length);
  if (ticket == nullptr || length < 32) return {};
  return std::string(reinterpret_cast<const char*>(ticket) + 16, 16);
}

// The `size` bytes that `take` gives in a child made by fork() from this process as it stands
// now; nothing when the child fails or gives another length.
std::optional<std::string> in_forked_child(std::size_t size,
                                           const std::function<std::string()>& take) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string value = take();
    const bool sent = value.size() == size &&
                      ::write(pipe_fds[1], value.data(), size) == static_cast<ssize_t>(size);
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string got(size, '\0');
  const ssize_t n = ::read(pipe_fds[0], got.data(), size);
  ::close(pipe_fds[0]);
  int status = 0;
  const bool exited =
      ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!exited || n != static_cast<ssize_t>(size)) return std::nullopt;
  return got;
}
// Vectors are drawn ahead, a block at a time: however many tickets are sealed, across the
// refills of the block and in a process forked after it was filled, no two share a vector.
TEST_F(TlsTest, EveryTicketIsSealedWithAVectorOfItsOwn) {
  const auto config = build(settings());
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    std::set<std::string> seen;
    // The connection of the last ticket stays open: a client that drops a connection without
    // closing it forgets the session, and would not offer the ticket again.
    Handshake last;
    SessionPtr ticket;
    for (int i = 0; i < 200; ++i) {  // several blocks' worth
      last = handshake(*config, {.max_version = version});
      ASSERT_TRUE(last.ok);
      ticket = last.session();
      const std::string iv = ticket_iv(ticket.get());
      ASSERT_EQ(iv.size(), 16u);
      EXPECT_TRUE(seen.insert(iv).second) << "ticket " << i << " repeats a vector";
    }
    // A ticket sealed with a vector of a refilled block opens.
    const Handshake resumed = handshake(*config, {.max_version = version, .session = ticket.get()});
    ASSERT_TRUE(resumed.ok);
    EXPECT_TRUE(resumed.reused());
  }

  // The block is filled now, in this thread: a child sealing its first ticket must not take
  // the vector the parent takes next.
  const std::optional<std::string> child_iv = in_forked_child(16, [&] {
    const Handshake h = handshake(*config);
    return h.ok ? ticket_iv(h.session().get()) : std::string();
  });
  ASSERT_TRUE(child_iv.has_value());
  const Handshake parent = handshake(*config);
  ASSERT_TRUE(parent.ok);
  EXPECT_NE(ticket_iv(parent.session().get()), *child_iv);
}

// The id the server gave the session of a finished handshake (after its tickets, if any).
std::string server_session_id(const Handshake& h) {
  const SessionPtr client_side = h.session();  // makes the server write its tickets
  unsigned int length = 0;
  const unsigned char* id = SSL_SESSION_get_id(SSL_get_session(h.server.get()), &length);
  return std::string(reinterpret_cast<const char*>(id), length);
}

// Session ids come from the same block as the tickets' vectors: every session has a whole id
// of its own, across the refills of the block and in a process forked after it was filled,
// and a session cached under its id resumes.
TEST_F(TlsTest, EverySessionHasAnIdOfItsOwn) {
  ir::TlsConfig tls = settings();
  tls.session_cache = 1000;
  const auto config = build(tls);
  // A TLS 1.2 session sent in a ticket has no id: the cache alone, there.
  tls.session_tickets = false;
  const auto cached = build(tls);
  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    const ServerConfig& server = version == TLS1_3_VERSION ? *config : *cached;
    std::set<std::string> seen;
    // The last connection stays open, so that its client still offers its session.
    Handshake last;
    for (int i = 0; i < 100; ++i) {  // several blocks' worth, with the vectors
      last = handshake(server, {.max_version = version});
      ASSERT_TRUE(last.ok);
      const std::string id = server_session_id(last);
      ASSERT_EQ(id.size(), 32u);
      EXPECT_TRUE(seen.insert(id).second) << "session " << i << " repeats an id";
    }
    const SessionPtr session(SSL_get1_session(last.client.get()));
    const Handshake resumed = handshake(server, {.max_version = version, .session = session.get()});
    ASSERT_TRUE(resumed.ok);
    EXPECT_TRUE(resumed.reused());
  }

  const std::optional<std::string> child_id = in_forked_child(32, [&] {
    const Handshake h = handshake(*config);
    return h.ok ? server_session_id(h) : std::string();
  });
  ASSERT_TRUE(child_id.has_value());
  const Handshake parent = handshake(*config);
  ASSERT_TRUE(parent.ok);
  EXPECT_NE(server_session_id(parent), *child_id);
}

TEST_F(TlsTest, TicketKeysRotateEveryPeriod) {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  ir::TlsConfig tls = settings();
  tls.session_timeout_secs = 600;  // a period of 300 s
  const auto config = build(tls, {.clock = [now] { return now->load(); }});
  EXPECT_EQ(SSL_CTX_get_timeout(config->native_handle()), 300);

  for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    SCOPED_TRACE(version);
    const Handshake first = handshake(*config, {.max_version = version});
    ASSERT_TRUE(first.ok);
    const SessionPtr ticket = first.session();
    // The client uses a session once; every attempt presents the same first ticket.
    const auto resume = [&] {
      const SessionPtr copy(SSL_SESSION_dup(ticket.get()));
      return handshake(*config, {.max_version = version, .session = copy.get()});
    };

    // Within the period the ticket's key is current.
    *now += 299;
    EXPECT_TRUE(resume().reused());
    // One switch later its key is the previous one: still accepted.
    *now += 2;
    EXPECT_TRUE(resume().reused());
    // Two switches later its key is gone: a full handshake.
    *now += 301;
    const Handshake after = resume();
    ASSERT_TRUE(after.ok);
    EXPECT_FALSE(after.reused());
  }
}

TEST(TicketerTest, OpensTheCurrentAndPreviousKeysOnly) {
  std::uint64_t now = 50;
  Ticketer ticketer(*TicketKey::generate(), 10, [&now] { return now; });
  const TicketKey first = *ticketer.sealing_key();
  EXPECT_EQ(ticketer.sealing_key()->name, first.name);
  ASSERT_TRUE(ticketer.opening_key(first.name));
  EXPECT_FALSE(ticketer.opening_key(first.name)->renew);

  now = 60;  // the switch: a new key seals, the first one still opens and asks for renewal
  const TicketKey second = *ticketer.sealing_key();
  EXPECT_NE(second.name, first.name);
  ASSERT_TRUE(ticketer.opening_key(first.name));
  EXPECT_TRUE(ticketer.opening_key(first.name)->renew);

  now = 69;  // not yet due again
  EXPECT_EQ(ticketer.sealing_key()->name, second.name);
  now = 70;
  EXPECT_NE(ticketer.sealing_key()->name, second.name);
  EXPECT_FALSE(ticketer.opening_key(first.name));
  EXPECT_TRUE(ticketer.opening_key(second.name));
  const std::array<unsigned char, 16> unknown{};
  EXPECT_FALSE(ticketer.opening_key(unknown));
}

// --- Client certificates -------------------------------------------------------------------

TEST_F(TlsTest, ClientCertificatesAreJudgedAfterTheHandshake) {
  ir::TlsConfig tls = settings();
  tls.verify_client = true;
  // The trusted file holds the root and, as an ordinary block to skip, a key.
  tls.client_certificate =
      dir_.write("clients.pem", cert_pem(ids().ca.cert.get()) + key_pem(ids().ca.key.get()));
  const auto config = build(tls);
  ASSERT_TRUE(config);
  auto trust = ClientTrust::load(*tls.client_certificate);
  ASSERT_TRUE(trust) << trust.error().message();
  ASSERT_EQ(trust->anchors().size(), 1u);

  const Identity& intermediate = ids().intermediate;
  struct Case {
    const char* what;
    const Identity* identity;
    std::vector<const Identity*> chain;
    std::optional<std::string_view> verdict;
  };
  const Case cases[] = {
      {"none", nullptr, {}, NO_CLIENT_CERT},
      {"through the intermediate", &ids().client, {&intermediate}, std::nullopt},
      {"issued by the root, no key usages named", &ids().client_direct, {}, std::nullopt},
      {"without the intermediate it needs", &ids().client, {}, BAD_CLIENT_CERT},
      {"expired", &ids().client_expired, {}, BAD_CLIENT_CERT},
      {"unknown issuer", &ids().client_unknown, {&ids().other_ca}, BAD_CLIENT_CERT},
      {"for servers only", &ids().client_server_only, {}, BAD_CLIENT_CERT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
      SCOPED_TRACE(version);
      const Handshake h =
          handshake(*config, {.max_version = version, .identity = c.identity, .chain = c.chain});
      ASSERT_TRUE(h.ok);  // the handshake never fails for the client certificate
      EXPECT_EQ(client_cert_error(*trust, h.server.get()), c.verdict);
      // The request named the trusted subjects.
      STACK_OF(X509_NAME)* hints = SSL_get_client_CA_list(h.client.get());
      ASSERT_EQ(sk_X509_NAME_num(hints), 1);
      EXPECT_EQ(
          X509_NAME_cmp(sk_X509_NAME_value(hints, 0), X509_get_subject_name(ids().ca.cert.get())),
          0);
    }
  }
}

// A resumed session has no certificates of its own: it is judged on the chain of the handshake
// that made it, intermediates included, also when that chain came back inside a ticket.
TEST_F(TlsTest, ResumedSessionsKeepTheirClientsVerdict) {
  ir::TlsConfig tls = settings();
  tls.verify_client = true;
  tls.client_certificate = dir_.write("clients.pem", cert_pem(ids().ca.cert.get()));
  struct Case {
    bool tickets;
    int version;
  };
  const Case cases[] = {{true, TLS1_3_VERSION},
                        {true, TLS1_2_VERSION},
                        {false, TLS1_2_VERSION},
                        {false, TLS1_3_VERSION}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "tickets " << c.tickets << " version " << c.version);
    tls.session_tickets = c.tickets;
    tls.session_cache = 100;
    const auto config = build(tls);
    const auto trust = ClientTrust::load(*tls.client_certificate);
    ASSERT_TRUE(trust);
    for (const auto& [identity, chain, verdict] :
         {std::tuple{&ids().client, std::vector<const Identity*>{&ids().intermediate},
                     std::optional<std::string_view>()},
          std::tuple{&ids().client_expired, std::vector<const Identity*>{},
                     std::optional<std::string_view>(BAD_CLIENT_CERT)}}) {
      const ClientOptions client{.max_version = c.version, .identity = identity, .chain = chain};
      const Handshake first = handshake(*config, client);
      ASSERT_TRUE(first.ok);
      EXPECT_EQ(client_cert_error(*trust, first.server.get()), verdict);
      const SessionPtr session = first.session();
      ClientOptions again = client;
      again.session = session.get();
      const Handshake resumed = handshake(*config, again);
      ASSERT_TRUE(resumed.ok);
      EXPECT_TRUE(resumed.reused());
      EXPECT_EQ(client_cert_error(*trust, resumed.server.get()), verdict);
    }
  }
}

// --- Refusals ------------------------------------------------------------------------------

TEST_F(TlsTest, AcceptorRefusesUnusableSettings) {
  const std::string anchors = dir_.write("ca.pem", cert_pem(ids().ca.cert.get()));
  const std::string not_certs = dir_.write("not-certs.pem", key_pem(ids().ca.key.get()));
  struct Case {
    const char* what;
    std::function<void(ir::TlsConfig&)> change;
    IoErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"verification without trusted certificates",
       [](ir::TlsConfig& t) { t.verify_client = true; }, IoErrorKind::InvalidInput,
       "ssl_verify_client on requires ssl_client_certificate"},
      {"a trusted-certificate file without certificates",
       [&](ir::TlsConfig& t) {
         t.verify_client = true;
         t.client_certificate = not_certs;
       },
       IoErrorKind::InvalidData, not_certs + ": no certificates found"},
      {"a cipher the listener cannot use",
       [](ir::TlsConfig& t) { t.ciphers = "ECDHE-RSA-AES128-GCM-SHA256:AES128-SHA"; },
       IoErrorKind::InvalidInput, "ssl_ciphers: cannot map \"AES128-SHA\" to a cipher suite"},
      {"a bad cipher on a TLS-1.3-only listener",
       [](ir::TlsConfig& t) {
         t.tls13_only = true;
         t.ciphers = "DEFAULT";
       },
       IoErrorKind::InvalidInput, "ssl_ciphers: cannot map \"DEFAULT\" to a cipher suite"},
      {"no default certificate", [](ir::TlsConfig& t) { t.certs.clear(); },
       IoErrorKind::InvalidInput, "no certificate configured"},
      {"an SNI entry whose key is missing",
       [&](ir::TlsConfig& t) {
         t.sni = {{{ir::server_name::Exact{"a.test"}}, {{anchors, dir_.file("a.key")}}}};
       },
       IoErrorKind::NotFound, dir_.file("a.key") + ": No such file or directory (os error 2)"},
      {"a key that is not the certificate's",
       [&](ir::TlsConfig& t) { t.certs[0].key = write_pair("app", ids().app).key; },
       IoErrorKind::InvalidInput, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ir::TlsConfig tls = settings();
    c.change(tls);
    auto config = acceptor(tls);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), c.kind);
    if (c.message.empty()) {
      EXPECT_THAT(config.error().message(), HasSubstr("private key does not match"));
    } else {
      EXPECT_EQ(config.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kiv::proxy::tls
