// The client side of TLS toward upstreams, without sockets: identities, server names, the
// certificate checks of the verifiers, the connector's refusals and the thread's connector cache.

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <string>
#include <vector>

#include "kiv/proxy/upstream/tls_connector.hpp"
#include "kiv/proxy/tls/identity.hpp"
#include "tls_support.hpp"

namespace kiv::proxy::tls {
namespace {

using test_support::CertSpec;
using test_support::Identity;
using test_support::make_identity;
using upstream::TlsIdentity;
using upstream::TlsIdentityHash;

// Turns verification on with `trusted` as the path of the anchors and leaves the other settings at
// their defaults. The path is only a string here: the identity tests compare it, and the connector
// test looks it up in a map of contents.
ir::UpstreamTls verifying(std::string trusted) {
  ir::UpstreamTls settings;
  settings.verify = true;
  settings.trusted_certificate = std::move(trusted);
  return settings;
}

TEST(TlsIdentityTest, EverySettingThatShapesTheSessionSeparatesIdentities) {
  ir::UpstreamTls base = verifying("/ca.pem");
  // The reference needs values that the cases below can change. "no SNI" sets this to false and
  // "no verification" clears `verify`, so if either were already false here, the case would equal
  // the reference and fail.
  base.server_name = true;
  const TlsIdentity reference = TlsIdentity::of(base, "backend");
  EXPECT_EQ(reference.name, "backend");
  EXPECT_EQ(TlsIdentity::of(base, "backend"), reference);
  // Equal identities must hash alike, or a hashed lookup would miss an entry that exists. Unequal
  // hashes are not asked of different identities, since collisions are legal.
  EXPECT_EQ(TlsIdentityHash{}(TlsIdentity::of(base, "backend")), TlsIdentityHash{}(reference));

  struct Case {
    std::string what;
    ir::UpstreamTls settings;
    std::string host;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh copy of `base` and applies a single change, so a failing case
  // points at the one setting that the comparison ignores. The list is written by hand: a setting
  // without a case here goes unchecked by this test.
  const auto changed = [&](std::string what, auto change, std::string host = "backend") {
    ir::UpstreamTls settings = base;
    change(settings);
    cases.push_back(Case{std::move(what), std::move(settings), std::move(host)});
  };
  // The settings stay as they are and only the group differs, so the identity's name becomes
  // "other" instead of "backend".
  changed(
      "another group", [](ir::UpstreamTls&) {}, "other");
  // Here the group stays "backend" while the explicit name replaces the one derived from it.
  changed("a name of its own", [](ir::UpstreamTls& s) { s.name = "backend.example"; });
  changed("no SNI", [](ir::UpstreamTls& s) { s.server_name = false; });
  changed("no verification", [](ir::UpstreamTls& s) { s.verify = false; });
  changed("other anchors", [](ir::UpstreamTls& s) { s.trusted_certificate = "/other.pem"; });
  changed("a client certificate", [](ir::UpstreamTls& s) {
    s.certificate = ir::CertPair{"/c.pem", "/c.key"};
  });
  changed("TLS 1.3 only", [](ir::UpstreamTls& s) { s.min_version = ir::TlsVersion::Tls13; });
  // Connectors check with their own depth: a shared one would apply the first location's.
  changed("another verify depth", [](ir::UpstreamTls& s) { s.verify_depth = 2; });
  // The address is kept, not a copy, because the check in the loop is about sharing: two separate
  // objects could still hold equal values.
  const TlsIdentity* interned = &upstream::interned_identity(base, "backend");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(TlsIdentity::of(c.settings, c.host), reference);
    // Nor do they share the thread's copy, which the pool keys by.
    EXPECT_NE(&upstream::interned_identity(c.settings, c.host), interned);
  }
}

// Settings of other locations and other groups that make an equal identity share the thread's
// one copy of it, which is that identity.
TEST(TlsIdentityTest, EqualIdentitiesShareTheThreadsOneCopy) {
  ir::UpstreamTls base = verifying("/etc/kiv/upstream-anchors.pem");
  base.server_name = true;
  base.certificate = ir::CertPair{"/etc/kiv/client-certificate.pem", "/etc/kiv/client-key.pem"};
  // Bound as a reference on purpose. The loop compares addresses with `&first`, so a copy made
  // here would fail each case even when the identity is shared.
  const TlsIdentity& first = upstream::interned_identity(base, "backend.example");
  EXPECT_EQ(first, TlsIdentity::of(base, "backend.example"));
  struct Case {
    const char* what;
    ir::UpstreamTls settings;
    std::string group;
  };
  ir::UpstreamTls named = base;
  named.name = "backend.example";
  const std::vector<Case> cases = {
      {"the same settings again", base, "backend.example"},
      {"a copy in another location", ir::UpstreamTls(base), "backend.example"},
      {"a group named with its port", base, "backend.example:8443"},
      {"the name given as proxy_ssl_name", named, "10.0.0.1:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(&upstream::interned_identity(c.settings, c.group), &first);
  }
}

TEST(TlsIdentityTest, TheNameIsTheGroupsHostWithoutPortOrBrackets) {
  struct Case {
    std::string group;
    std::string host;
  };
  // A port is cut off only where it is clearly one. "backend.example:8443" loses ":8443", but
  // "host:port" stays whole because no number follows the colon. Brackets mark where an IPv6
  // address ends, so "[::1]:8443" gives "::1". Cutting a bare "::1" at its last colon would leave
  // just ":", which is why it must pass unchanged.
  const std::vector<Case> cases = {
      {"backend", "backend"},
      {"backend.example:8443", "backend.example"},
      {"127.0.0.1:8443", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]:8443", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},  // an address without brackets keeps its colons
      {"host:port", "host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(upstream::tls_host(c.group), c.host);
    // Default settings carry no name, so the identity falls back to the group's host and must
    // agree with tls_host(). The check after the loop covers the other branch, where a configured
    // name is taken instead of the group's address.
    EXPECT_EQ(TlsIdentity::of(ir::UpstreamTls{}, c.group).name, c.host);
  }
  ir::UpstreamTls named;
  named.name = "cert.example";
  EXPECT_EQ(TlsIdentity::of(named, "127.0.0.1:8443").name, "cert.example");
}

TEST(ServerNameTest, DnsNamesThenAddressesElseRefused) {
  struct Case {
    std::string name;
    std::optional<ServerName::Kind> kind;  // none: "invalid dns name"
  };
  const std::vector<Case> cases = {
      {"upstream.test", ServerName::Kind::Dns},
      {"localhost", ServerName::Kind::Dns},
      {"a_b.example.", ServerName::Kind::Dns},
      {"1a.example", ServerName::Kind::Dns},
      {"127.0.0.1", ServerName::Kind::Ip},
      {"::1", ServerName::Kind::Ip},
      {"fe80::1:2", ServerName::Kind::Ip},
      {"1.2.3", std::nullopt},  // all digits: no name, and no address either
      {"", std::nullopt},
      {"bad name", std::nullopt},
      {"-lead.example", std::nullopt},
      {"trail-.example", std::nullopt},
      {"a..b", std::nullopt},
      {"[::1]", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto name = server_name_of(c.name);
    if (!c.kind) {
      // ASSERT stops the test before error() is read from a result that holds a name. The
      // `continue` is needed as well, because the checks below dereference `kind`, which is empty
      // for a refused name.
      ASSERT_FALSE(name.has_value());
      EXPECT_EQ(name.error(), "invalid dns name");
      continue;
    }
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_EQ(name->kind, *c.kind);
    EXPECT_EQ(name->text, c.name);
  }
}

TEST(CertErrorTest, PathErrorsMapToTheirKinds) {
  using Kind = CertError::Kind;
  struct Case {
    int code;
    Kind kind;
    std::string text;
  };
  // Several OpenSSL codes fold into one kind: a missing issuer and both self-signed errors all
  // mean that no trusted issuer was found. Codes without a kind of their own become Other, with
  // OpenSSL's description of the code in parentheses, so a library that words it differently would
  // fail those two cases.
  const std::vector<Case> cases = {
      {X509_V_ERR_CERT_HAS_EXPIRED, Kind::Expired, "Expired"},
      {X509_V_ERR_CERT_NOT_YET_VALID, Kind::NotValidYet, "NotValidYet"},
      {X509_V_ERR_HOSTNAME_MISMATCH, Kind::NotValidForName, "NotValidForName"},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, Kind::NotValidForName, "NotValidForName"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, Kind::UnknownIssuer, "UnknownIssuer"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, Kind::UnknownIssuer, "UnknownIssuer"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, Kind::UnknownIssuer, "UnknownIssuer"},
      {X509_V_ERR_INVALID_NON_CA, Kind::Other,
       "Other(invalid non-CA certificate (has CA markings))"},
      {X509_V_ERR_INVALID_PURPOSE, Kind::Other, "Other(unsuitable certificate purpose)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CertError error = map_path_error(c.code);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.text(), c.text);
  }
}

// Certificates of a small PKI made in memory: a root, an intermediate below it, leaves.
class VerifierTest : public ::testing::Test {
 protected:
  static CertSpec ca(std::string cn) { return CertSpec{.cn = std::move(cn), .ca = true}; }
  // The name goes in twice, as the common name and as a DNS entry, so it is copied and not moved.
  // The DNS entry is what lets the verifier match the host.
  static CertSpec leaf(std::string name) {
    return CertSpec{.cn = name, .dns = {name}, .server_auth = true};
  }

  // The verifier of `trusted` (each certificate copied) with `depth`.
  static std::unique_ptr<PinnedAwareVerifier> verifier(const std::vector<X509*>& trusted,
                                                       std::uint32_t depth = 1) {
    std::vector<X509Ptr> certs;
    for (X509* cert : trusted) {
      // The pointer put into `certs` releases its certificate when destroyed, so it needs a
      // reference of its own. Without this, the verifier and the test's Identity would both
      // release the same one.
      X509_up_ref(cert);
      certs.emplace_back(cert);
    }
    auto made = PinnedAwareVerifier::make(std::move(certs), depth);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns one. A failed build gives null, which the caller has to check before use.
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }

  // Builds the name directly, without server_name_of(). A name with a space, such as "Test Root",
  // would be refused there but can reach the verifier this way.
  static ServerName dns(std::string name) { return ServerName{ServerName::Kind::Dns, name}; }

  // The order of these three matters: members are built in the order they are declared, and each
  // intermediate is signed by the one before it. The chain runs from `root_` through `inter_` to
  // `inter2_`.
  Identity root_ = make_identity(ca("Test Root"));
  Identity inter_ = make_identity(ca("Test Intermediate"), &root_);
  Identity inter2_ = make_identity(ca("Test Intermediate 2"), &inter_);
};

TEST_F(VerifierTest, ChecksPathDepthTimeAndName) {
  using Kind = CertError::Kind;
  // Three leaves for the same name, with zero, one and two intermediates between them and the
  // root, so that only the length of the path differs.
  const Identity direct = make_identity(leaf("upstream.test"), &root_);
  const Identity below = make_identity(leaf("upstream.test"), &inter_);
  const Identity deep = make_identity(leaf("upstream.test"), &inter2_);
  CertSpec expired_spec = leaf("upstream.test");
  // Offsets in seconds from now: valid from two hours ago until one hour ago. The issuer is the
  // trusted root and the name is right, so time is the only ground for refusal. The early
  // certificate below starts in one hour.
  expired_spec.valid_from_secs = -7200;
  expired_spec.valid_until_secs = -3600;
  const Identity expired = make_identity(expired_spec, &root_);
  CertSpec early_spec = leaf("upstream.test");
  early_spec.valid_from_secs = 3600;
  const Identity early = make_identity(early_spec, &root_);
  const Identity stranger_root = make_identity(ca("Stranger"));
  const Identity stranger = make_identity(leaf("upstream.test"), &stranger_root);

  struct Case {
    std::string what;
    X509* leaf;
    std::vector<X509*> presented;  // after the leaf
    std::vector<X509*> trusted;
    // Counts the intermediates between the leaf and the trusted certificate, without either end.
    // `below` under the root has one, so depth 0 refuses it and depth 1 accepts it; `deep` has two
    // and needs depth 2. When `inter_` itself is trusted, the path from `below` ends there with a
    // count of zero and passes at depth 0. Too long a path is reported as UnknownIssuer.
    std::uint32_t depth;
    std::string name;
    std::optional<Kind> refused;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"a leaf of the root", direct.cert.get(), {}, {root_.cert.get()}, 1, "upstream.test", {}},
      {"the same for another name",
       direct.cert.get(),
       {},
       {root_.cert.get()},
       1,
       "other.test",
       Kind::NotValidForName},
      {"the name is not matched by the subject's common name alone",
       direct.cert.get(),
       {},
       {root_.cert.get()},
       1,
       "Test Root",
       Kind::NotValidForName},
      {"one intermediate within depth 1",
       below.cert.get(),
       {inter_.cert.get()},
       {root_.cert.get()},
       1,
       "upstream.test",
       {}},
      {"one intermediate under depth 0",
       below.cert.get(),
       {inter_.cert.get()},
       {root_.cert.get()},
       0,
       "upstream.test",
       Kind::UnknownIssuer},
      // The path would validate; the count alone refuses it.
      {"two intermediates under depth 1",
       deep.cert.get(),
       {inter2_.cert.get(), inter_.cert.get()},
       {root_.cert.get()},
       1,
       "upstream.test",
       Kind::UnknownIssuer},
      {"two intermediates within depth 2",
       deep.cert.get(),
       {inter2_.cert.get(), inter_.cert.get()},
       {root_.cert.get()},
       2,
       "upstream.test",
       {}},
      {"an intermediate trusted as it stands",
       below.cert.get(),
       {},
       {inter_.cert.get()},
       0,
       "upstream.test",
       {}},
      {"an intermediate not presented",
       below.cert.get(),
       {},
       {root_.cert.get()},
       1,
       "upstream.test",
       Kind::UnknownIssuer},
      {"another root",
       stranger.cert.get(),
       {},
       {root_.cert.get()},
       1,
       "upstream.test",
       Kind::UnknownIssuer},
      {"expired", expired.cert.get(), {}, {root_.cert.get()}, 1, "upstream.test", Kind::Expired},
      {"not valid yet",
       early.cert.get(),
       {},
       {root_.cert.get()},
       1,
       "upstream.test",
       Kind::NotValidYet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = verifier(c.trusted, c.depth);
    ASSERT_NE(v, nullptr);
    X509StackPtr presented(sk_X509_new_null());
    // The stack gets duplicates, so the test's own certificates stay with their Identity objects
    // and can be used again by later cases. The leaf is not pushed; it is passed separately.
    for (X509* cert : c.presented) sk_X509_push(presented.get(), X509_dup(cert));
    const auto verdict =
        v->verify_server_cert(c.leaf, presented.get(), dns(c.name), std::time(nullptr));
    if (!c.refused) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().kind, *c.refused) << verdict.error().text();
    }
  }
}

// A self-signed CA certificate in the leaf's place stands only for itself: accepted when that
// very certificate is trusted, while valid and for its name; not for a twin with the same subject
// and key.
TEST_F(VerifierTest, APinnedSelfSignedLeafStandsOnlyForItself) {
  CertSpec spec{.cn = "pinned.test", .dns = {"pinned.test"}, .ca = true};
  const Identity pinned = make_identity(spec);
  // Signed with the same key as `pinned`, so its signature also verifies under the pinned
  // certificate. Comparing subject or key would therefore accept it; only comparing the whole
  // certificate tells them apart.
  X509Ptr twin = test_support::make_cert(spec, pinned.key.get());
  // Changing `spec` now does not touch the two certificates already made from it. `stale` is
  // trusted as itself in its case, which shows that being pinned does not lift the check of the
  // dates.
  spec.valid_from_secs = -7200;
  spec.valid_until_secs = -3600;
  X509Ptr stale = test_support::make_cert(spec, pinned.key.get());

  struct Case {
    std::string what;
    X509* leaf;
    X509* trusted;
    std::string name;
    // The text is compared and not just the kind, because Other covers many errors and only the
    // text shows which one refused the twin.
    std::string refused;  // the error's text; empty: accepted
  };
  const std::vector<Case> cases = {
      {"the pinned certificate", pinned.cert.get(), pinned.cert.get(), "pinned.test", ""},
      {"for another name", pinned.cert.get(), pinned.cert.get(), "other.test", "NotValidForName"},
      {"a twin", twin.get(), pinned.cert.get(), "pinned.test",
       "Other(invalid non-CA certificate (has CA markings))"},
      {"an expired pinned one", stale.get(), stale.get(), "pinned.test", "Expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto v = verifier({c.trusted});
    // A null stack stands for a server that presents nothing besides its leaf.
    const auto verdict = v->verify_server_cert(c.leaf, nullptr, dns(c.name), std::time(nullptr));
    if (c.refused.empty()) {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error().text(), c.refused);
    }
  }
  // This verifier looks at nothing: the certificate is an hour out of date, made for another name
  // and backed by no anchors, and it still passes.
  AcceptAnyServerCert any;
  EXPECT_TRUE(any.verify_server_cert(stale.get(), nullptr, dns("x.test"), std::time(nullptr)));
}

// The files a generation read, given directly.
UpstreamTlsFiles files(std::vector<std::pair<std::string, std::string>> contents,
                       std::vector<std::string> unreadable = {}) {
  // Each path maps either to the file's bytes or to the error that reading it gave. A failed read
  // is thus kept as a result, and the connector can report it later without touching the disk.
  UpstreamTlsFiles::Files map;
  for (auto& [path, bytes] : contents) map.emplace(path, std::move(bytes));
  for (const std::string& path : unreadable) {
    // The message holds the path already, because the connector is expected to pass it on
    // unchanged, as the "/gone.pem" case checks.
    map.emplace(path, std::unexpected(IoError(core::IoErrorKind::NotFound,
                                              path + ": No such file or directory (os error 2)")));
  }
  return UpstreamTlsFiles(std::move(map));
}

TEST(UpstreamConnectorTest, RefusesWhatCannotBeBuiltWithTheTextsGiven) {
  const Identity ca = make_identity(CertSpec{.cn = "Test Root", .ca = true});
  const Identity client = make_identity(CertSpec{.cn = "client", .client_auth = true}, &ca);
  const Identity other = make_identity(CertSpec{.cn = "other"});
  const UpstreamTlsFiles material =
      files({{"/ca.pem", test_support::cert_pem(ca.cert.get())},
             {"/empty.pem", "nothing here\n"},
             {"/client.pem", test_support::cert_pem(client.cert.get())},
             {"/client.key", test_support::key_pem(client.key.get())},
             {"/other.key", test_support::key_pem(other.key.get())}},
            {"/gone.pem"});

  struct Case {
    std::string what;
    ir::UpstreamTls settings;
    std::string error;  // empty: built
  };
  // Takes the settings by value and returns the changed copy. An empty string stands for the half
  // of the pair that was not given.
  const auto with_client = [](ir::UpstreamTls s, std::string cert, std::string key) {
    s.certificate = ir::CertPair{std::move(cert), std::move(key)};
    return s;
  };
  // A path that is listed with a read error and a path that is not listed at all give different
  // texts, as "/gone.pem" and "/elsewhere.pem" show. "/ca.pem" serves as a key file that is valid
  // PEM but holds only a certificate, and "/other.key" is a readable key that does not belong to
  // "/client.pem".
  const std::vector<Case> cases = {
      {"verification off", ir::UpstreamTls{}, ""},
      {"verification with anchors", verifying("/ca.pem"), ""},
      {"verification without anchors",
       [] {
         // Built by hand because verifying() sets a path for the anchors each time, and this case
         // needs them left unset.
         ir::UpstreamTls s;
         s.verify = true;
         return s;
       }(),
       "proxy_ssl_verify on requires proxy_ssl_trusted_certificate"},
      {"anchors that could not be read", verifying("/gone.pem"),
       "/gone.pem: No such file or directory (os error 2)"},
      {"anchors without a certificate", verifying("/empty.pem"),
       "/empty.pem: no certificates found"},
      {"anchors the configuration did not name", verifying("/elsewhere.pem"),
       "/elsewhere.pem: not loaded with the configuration"},
      {"a client certificate and its key", with_client({}, "/client.pem", "/client.key"), ""},
      {"a client certificate without a key", with_client({}, "/client.pem", ""),
       "proxy_ssl_certificate and proxy_ssl_certificate_key must both be set"},
      {"a key without a certificate", with_client({}, "", "/client.key"),
       "proxy_ssl_certificate and proxy_ssl_certificate_key must both be set"},
      {"a key file without a key", with_client({}, "/client.pem", "/ca.pem"),
       "/ca.pem: no private key found"},
      {"a key of another certificate", with_client({}, "/client.pem", "/other.key"),
       "key values mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto connector = upstream_connector(c.settings, material);
    if (c.error.empty()) {
      EXPECT_TRUE(connector.has_value()) << connector.error().message();
    } else {
      ASSERT_FALSE(connector.has_value());
      EXPECT_EQ(connector.error().message(), c.error);
    }
  }
}

// A thread builds a connector once per identity, keeps no failed build, and keeps at most
// MAX_THREAD_CONNECTORS of them, whatever names requests bring.
TEST(ThreadConnectorTest, CachesPerIdentityWithinItsBound) {
  // No files are needed: plain settings neither verify nor name a client certificate, so nothing
  // is looked up.
  const UpstreamTlsFiles material = files({});
  const ir::UpstreamTls plain;
  const TlsIdentity first = TlsIdentity::of(plain, "cache-first.test");
  // Held until the end of the test, so this connector has an owner besides the cache while the
  // loop below pushes entries out.
  const auto a = upstream::thread_connector(first, plain, material);
  ASSERT_TRUE(a.has_value());
  const auto again = upstream::thread_connector(first, plain, material);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(a->get(), again->get());

  ir::UpstreamTls broken;
  broken.verify = true;
  // Counted just before the failing build, since the cache belongs to the thread and may already
  // hold entries, at least the one made above. Verification without anchors is refused, and the
  // count must not move.
  const std::size_t before = upstream::thread_connectors();
  EXPECT_FALSE(upstream::thread_connector(TlsIdentity::of(broken, "x.test"), broken, material));
  EXPECT_EQ(upstream::thread_connectors(), before);

  // Eight more distinct names than the cache can hold, so it has to drop entries whatever it held
  // before. The count afterwards must be exactly the limit: a higher one means the bound was
  // passed, a lower one that more was dropped than needed.
  for (std::size_t i = 0; i < upstream::MAX_THREAD_CONNECTORS + 8; ++i) {
    const TlsIdentity identity = TlsIdentity::of(plain, "n" + std::to_string(i) + ".test");
    ASSERT_TRUE(upstream::thread_connector(identity, plain, material).has_value());
  }
  EXPECT_EQ(upstream::thread_connectors(), upstream::MAX_THREAD_CONNECTORS);
  // A connector that left the cache still works for whoever holds it.
  EXPECT_EQ(&(*a)->verifier(), &(*a)->verifier());
  EXPECT_NE((*a)->native_handle(), nullptr);
}

}  // namespace
}  // namespace kiv::proxy::tls
