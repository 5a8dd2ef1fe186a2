/*
 * Gathers a server's TLS directives into a TlsSpec, then merges that spec into the listeners the
 * server joins. Directives arrive one at a time through apply, which queues certificates and keys
 * until pair_up can match them by position. When the server's directives have been read, attach
 * builds a config from the spec: the first server with a certificate on a listener gives the
 * listener its TLS config, and later ones add only their names and certificates. Their other
 * settings must agree with that config, since a listener holds one value for all its servers.
 */
#include "kiv/facade_conf/lower/tls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "kiv/common/checked.hpp"
#include "kiv/common/text.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/lower/proxy.hpp"

namespace kiv::facade_conf::lower::tls {
namespace {

namespace ek = lower_error_kind;

// The suites ssl_ciphers may name. The same list is printed in the refusals, so a suite added here
// shows up there too.
constexpr auto SUPPORTED_SUITES = std::to_array<std::string_view>({
    "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305",
    "ECDHE-RSA-AES128-GCM-SHA256",
    "ECDHE-RSA-AES256-GCM-SHA384",
    "ECDHE-RSA-CHACHA20-POLY1305",
});

// Cipher-string keywords of the TLS library, compared without regard to ASCII case. The set
// each one stands for depends on how the library was built, so a configuration that names one
// would mean different suites on different machines: they are refused by name.
// clang-format off
constexpr auto CIPHER_KEYWORDS = std::to_array<std::string_view>({
    "ALL",      "COMPLEMENTOFALL", "COMPLEMENTOFDEFAULT", "DEFAULT",   "HIGH",      "MEDIUM",
    "LOW",      "eNULL",           "aNULL",               "NULL",      "kRSA",      "aRSA",
    "RSA",      "kDHE",            "kEDH",                "DH",        "EDH",       "DHE",
    "ECDH",     "ECDHE",           "EECDH",               "AECDH",     "aDSS",      "DSS",
    "aECDSA",   "ECDSA",           "AES",                 "AESGCM",    "AESCCM",    "ARIA",
    "CAMELLIA", "CHACHA20",        "3DES",                "DES",       "RC4",       "RC2",
    "IDEA",     "SEED",            "MD5",                 "SHA1",      "SHA",       "SHA256",
    "SHA384",   "aGOST",           "PSK",                 "SRP",       "SUITEB128", "SUITEB192",
    "TLSv1.2",  "TLSv1.0",         "SSLv3",               "STRENGTH",
});
// clang-format on

// Accepted without effect, whatever their arguments: stapling is not offered, and the
// key-exchange groups and parameters are fixed.
constexpr auto IGNORED = std::to_array<std::string_view>({
    "ssl_dhparam",
    "ssl_stapling",
    "ssl_stapling_verify",
    "ssl_ecdh_curve",
});

// The directives that lower_own reads. A name added here without a branch there would be claimed
// and then change nothing.
constexpr auto OWN = std::to_array<std::string_view>({
    "ssl_certificate",
    "ssl_certificate_key",
    "ssl_protocols",
    "ssl_ciphers",
    "ssl_session_cache",
    "ssl_session_timeout",
    "ssl_session_tickets",
    "ssl_verify_client",
    "ssl_prefer_server_ciphers",
    "ssl_client_certificate",
});

// A session cache takes this many entries per megabyte of a "shared:" size.
constexpr std::uint64_t ENTRIES_PER_MIB = 4000;
// Bytes in one megabyte of a "shared:" size, 1,048,576.
constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// The entries of a bare "builtin".
constexpr std::uint32_t BUILTIN_ENTRIES = 20480;
constexpr std::uint32_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

// Wraps free text as an error placed at the directive.
LowerError message(const Directive& d, std::string text) {
  return LowerError::at(d, ek::Message{std::move(text)});
}

std::string supported_text() { return fmt::format("{}", fmt::join(SUPPORTED_SUITES, ", ")); }

// True for a piece that starts with an operator or is, as a whole, one of the keywords. Suite
// names that merely contain a keyword, such as those starting with ECDHE, do not match. It only
// chooses which refusal check_ciphers gives; a piece it does not know is refused as well.
bool is_cipher_keyword(std::string_view piece) {
  if (piece.starts_with('!') || piece.starts_with('+') || piece.starts_with('-') ||
      piece.starts_with('@')) {
    return true;
  }
  return std::any_of(CIPHER_KEYWORDS.begin(), CIPHER_KEYWORDS.end(),
                     [piece](std::string_view k) { return common::iequals(piece, k); });
}

// Clamps to the largest 32-bit value, since a plain cast would keep only the low bits and could
// turn a huge number into a tiny one.
std::uint32_t saturate_u32(std::uint64_t n) noexcept {
  return n > U32_MAX ? U32_MAX : static_cast<std::uint32_t>(n);
}

// The entries of a "shared:" size: digits with an optional last "k"/"K" or "m"/"M". Nothing
// when it does not read or its byte count does not fit in 64 bits.
std::optional<std::uint32_t> shared_entries(std::string_view size) noexcept {
  // Unlike the other sizes: no sign, and no "g" unit.
  if (size.starts_with('+') || size.ends_with('g') || size.ends_with('G')) return std::nullopt;
  const auto bytes = parse_size_bytes(size);
  if (!bytes) return std::nullopt;
  // bytes * 4000 / 2^20 without the 64-bit overflow of the product.
  const auto whole = common::checked_mul<std::uint64_t>(*bytes / MIB, ENTRIES_PER_MIB);
  if (!whole) return U32_MAX;
  return saturate_u32(*whole + (*bytes % MIB) * ENTRIES_PER_MIB / MIB);
}

// The entries of one argument of `ssl_session_cache` other than "off" and "none".
std::optional<std::uint32_t> cache_entries(std::string_view arg) noexcept {
  if (arg == "builtin") return BUILTIN_ENTRIES;
  // This number counts entries already, unlike the byte size after "shared:". The 8 is the length
  // of the prefix.
  if (arg.starts_with("builtin:")) return parse_unsigned<std::uint32_t>(arg.substr(8));
  if (arg.starts_with("shared:")) {
    // For "shared:SSL:10m" the rest is "SSL:10m" and the size "10m", which gives 10 * 4000 =
    // 40,000 entries. "shared:10m" has no second colon, so it is refused and not taken as a size
    // without a name.
    const std::string_view rest = arg.substr(7);
    const auto colon = rest.find(':');  // the zone name only says where the size begins
    if (colon == std::string_view::npos) return std::nullopt;
    return shared_entries(rest.substr(colon + 1));
  }
  return std::nullopt;
}

// Reads a single on/off argument, with the caller's own wording for the refusal. fmt::runtime puts
// off the check of the format string until it is used, so the compiler does not catch a malformed
// one; callers pass text with one {} for the value.
Expected<bool, LowerError> on_off(const Directive& d, std::string_view refusal_format) {
  const std::string_view value = KIV_TRY(one_argument(d));
  if (const auto on = parse_on_off(value)) return *on;
  return std::unexpected(message(d, fmt::format(fmt::runtime(refusal_format), value)));
}

// Lowers one directive of `OWN`; each writes `settings` only once it has read.
Expected<void, LowerError> lower_own(const Directive& d, TlsSpec& settings) {
  const std::string_view name = d.name;
  if (name == "ssl_certificate" || name == "ssl_certificate_key") {
    const std::string_view path = KIV_TRY(one_argument(d));
    // The path joins the queue of its kind and pairing is tried at once, so a certificate may come
    // before or after its key.
    auto& waiting = name == "ssl_certificate" ? settings.unpaired_certs : settings.unpaired_keys;
    waiting.emplace_back(path);
    pair_up(settings);
  } else if (name == "ssl_protocols") {
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
    // Stays false when only TLSv1.3 is listed, which then sets tls13_only. Listing TLSv1.2 sets it
    // to false, with or without TLSv1.3. An unknown protocol refuses the directive before the
    // setting is touched.
    bool tls12 = false;
    for (const std::string& protocol : d.args) {
      if (protocol == "TLSv1.2") {
        tls12 = true;
      } else if (protocol != "TLSv1.3") {
        return std::unexpected(message(
            d, fmt::format("{} is not supported; kiv serves TLSv1.2 and TLSv1.3", protocol)));
      }
    }
    settings.tls13_only = !tls12;
  } else if (name == "ssl_ciphers") {
    const std::string_view text = KIV_TRY(one_argument(d));
    // The check must pass before the text is kept; the string is then stored exactly as written,
    // colons included.
    KIV_TRY(check_ciphers(d, text));
    settings.ciphers = std::string(text);
  } else if (name == "ssl_session_cache") {
    settings.session_cache = KIV_TRY(parse_cache_spec(d));
  } else if (name == "ssl_session_timeout") {
    const std::string_view value = KIV_TRY(one_argument(d));
    const auto secs = proxy::parse_duration_secs(value);
    // Zero reads as a number but is refused like an unreadable time. Times beyond 32 bits of
    // seconds are clamped below, not refused.
    if (!secs || *secs == 0) {
      return std::unexpected(message(
          d,
          fmt::format("ssl_session_timeout {} is not a positive time (expected e.g. 300, 5m, 1h)",
                      value)));
    }
    settings.session_timeout_secs = saturate_u32(*secs);
  } else if (name == "ssl_session_tickets") {
    settings.session_tickets =
        KIV_TRY(on_off(d, "ssl_session_tickets {} is not a valid value (expected on or off)"));
  } else if (name == "ssl_verify_client") {
    settings.verify_client = KIV_TRY(on_off(d, "ssl_verify_client {} is not supported"));
  } else if (name == "ssl_prefer_server_ciphers") {
    settings.prefer_server_ciphers =
        KIV_TRY(on_off(d, "ssl_prefer_server_ciphers {} is not on or off"));
  } else if (name == "ssl_client_certificate") {
    const std::string_view path = KIV_TRY(one_argument(d));
    settings.client_certificate = std::string(path);
  }
  return {};
}

// The protocols a listener offers, in order of preference, with h2 ahead of http/1.1. attach asks
// for them once, when it gives the listener its TLS config, so http2 counts as it stands at that
// moment.
std::vector<std::string> alpn_for(const ir::Listener& listener) {
  if (listener.http2) return {"h2", "http/1.1"};
  return {"http/1.1"};
}

// Refuses each setting in which the server differs from the TLS listener it joins:
// the listener holds one value for all its servers, so the server's own would be dropped.
void check_shared(tree::Walk& walk, const TlsSpec& settings, const ir::Listener& listener,
                  const Directive& listen) {
  // Reads through listener.tls, so the caller must have made sure the listener has a TLS config.
  // Each differing setting becomes an error of its own, placed at the server's listen directive.
  for (const std::string_view setting : differing_shared_settings(settings, *listener.tls)) {
    walk.errors.push_back(message(
        listen, fmt::format("this server's {} differs from the one TLS listener {} took from an "
                            "earlier server; the servers of one listener share its TLS "
                            "settings, so give them the same value (or set it once in the http "
                            "block)",
                            setting, listener.addr.to_string())));
  }
}

}  // namespace

std::span<const std::string_view> supported_suites() noexcept { return SUPPORTED_SUITES; }

Claimed apply(const Directive& d, TlsSpec& settings) {
  const bool own = listed(OWN, d.name);
  if (!own && !listed(IGNORED, d.name)) return Claim::NotMine;
  // A directive that lost its ";" would otherwise take the next block as its own, unseen.
  if (d.block) return std::unexpected(no_block(d));
  // An error returns from here with the directive's setting unwritten. Names from the ignored list
  // skip this step and are still claimed.
  if (own) KIV_TRY(lower_own(d, settings));
  return Claim::Handled;
}

// Matches certificates and keys in the order each kind was written: certificates A and B followed
// by keys a and b give the pairs A+a and B+b. What has no partner yet stays queued, so after a
// call at least one of the two queues is empty. It can be called again at any time and does
// nothing when there is no match.
void pair_up(TlsSpec& settings) {
  const std::size_t n = std::min(settings.unpaired_certs.size(), settings.unpaired_keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    settings.pairs.push_back(
        ir::CertPair{std::move(settings.unpaired_certs[i]), std::move(settings.unpaired_keys[i])});
  }
  // The first n entries were moved from above and hold no usable path any more, so they have to
  // leave both queues before the next call.
  const auto drop = static_cast<std::ptrdiff_t>(n);
  settings.unpaired_certs.erase(settings.unpaired_certs.begin(),
                                settings.unpaired_certs.begin() + drop);
  settings.unpaired_keys.erase(settings.unpaired_keys.begin(),
                               settings.unpaired_keys.begin() + drop);
}

// Walks the colon-separated pieces and stops at the first one that is not supported. Empty pieces
// are skipped, so doubled or trailing colons do no harm, but a text made of nothing else is
// refused.
Expected<void, LowerError> check_ciphers(const Directive& d, std::string_view text) {
  bool any = false;
  std::size_t start = 0;
  // The bound includes text.size() so that empty text and an empty last piece still take a turn.
  // When no colon is left, min turns npos into the text's length; start then becomes length + 1
  // and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(':', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    any = true;
    if (listed(SUPPORTED_SUITES, piece)) continue;
    if (is_cipher_keyword(piece)) {
      return std::unexpected(message(
          d, fmt::format("{} is an OpenSSL cipher-string keyword or operator. Those (HIGH, "
                         "DEFAULT, !aNULL, +RC4, @STRENGTH, ...) are not supported: the set each "
                         "one expands to is decided by the OpenSSL build, kiv cannot reproduce "
                         "it, and it will not guess -- a cipher policy that is guessed at is not "
                         "a policy. List the suites explicitly, colon-separated. Supported: {}",
                         piece, supported_text())));
    }
    return std::unexpected(message(
        d, fmt::format("{} is not a cipher suite kiv can offer. Supported: {}. (TLS 1.3 suites "
                       "are not named here: those are configured with ssl_conf_command "
                       "Ciphersuites, not ssl_ciphers, and kiv always offers all three.)",
                       piece, supported_text())));
  }
  if (!any) return std::unexpected(message(d, "ssl_ciphers names no cipher suite"));
  return {};
}

// Adds up the entries of all cache arguments. No value means that only "off" or "none" was given,
// which differs from a total of 0, as "builtin:0" gives.
Expected<std::optional<std::uint32_t>, LowerError> parse_cache_spec(const Directive& d) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  std::optional<std::uint32_t> total;
  for (const std::string& arg : d.args) {
    // These add nothing and do not cancel the other arguments: `off builtin:1000` gives 1000.
    if (arg == "off" || arg == "none") continue;
    const auto entries = cache_entries(arg);
    if (!entries) {
      return std::unexpected(message(
          d, fmt::format("ssl_session_cache {} is not a supported form (expected off, none, "
                         "builtin[:size], or shared:name:size)",
                         arg)));
    }
    // The sum is made in 64 bits, where two 32-bit values cannot overflow, and then clamped.
    total = saturate_u32(std::uint64_t{total.value_or(0)} + *entries);
  }
  return total;
}

// Describes the first file left without a partner, or nothing when all are paired. Because
// lower_own pairs after each new path, a leftover is either a certificate or a key, and the order
// of the two tests does not hide one behind the other.
std::optional<std::string> unpaired_detail(const TlsSpec& settings) {
  if (!settings.unpaired_certs.empty()) {
    return fmt::format(
        "ssl_certificate {} has no matching ssl_certificate_key (a directive above it may be "
        "missing its semicolon, which would make this path an argument to that directive "
        "instead)",
        settings.unpaired_certs.front());
  }
  if (!settings.unpaired_keys.empty()) {
    return fmt::format(
        "ssl_certificate_key {} has no matching ssl_certificate (a directive above it may be "
        "missing its semicolon, which would make the certificate path an argument to that "
        "directive instead)",
        settings.unpaired_keys.front());
  }
  return std::nullopt;
}

// No config without at least one complete pair, even when other TLS settings were given; attach
// takes the empty result as a server without a certificate of its own. The alpn and sni fields are
// left for attach, which knows the listener.
std::optional<ir::TlsConfig> build(const TlsSpec& settings) {
  if (settings.pairs.empty()) return std::nullopt;
  ir::TlsConfig config;
  config.certs = settings.pairs;
  config.client_certificate = settings.client_certificate;
  config.ciphers = settings.ciphers;
  config.session_cache = settings.session_cache;
  config.session_timeout_secs = settings.session_timeout_secs;
  config.verify_client = settings.verify_client;
  // An unset value counts as false. differing_shared_settings applies the same default, and the
  // two must stay alike, or a server that never wrote ssl_protocols could seem to differ.
  config.tls13_only = settings.tls13_only.value_or(false);
  config.session_tickets = settings.session_tickets;
  config.prefer_server_ciphers = settings.prefer_server_ciphers;
  return config;
}

// Names the settings whose values differ, in a fixed order. A setting that build copies and that a
// listener shares needs a line here too; without it a later server's different value would be
// dropped with no error. Certificates are absent because each server brings its own through sni.
// The returned views point at string literals and stay valid.
std::vector<std::string_view> differing_shared_settings(const TlsSpec& settings,
                                                        const ir::TlsConfig& listener) {
  std::vector<std::string_view> out;
  const auto differs = [&out](bool different, std::string_view setting) {
    if (different) out.push_back(setting);
  };
  differs(settings.verify_client != listener.verify_client, "ssl_verify_client");
  differs(settings.client_certificate != listener.client_certificate, "ssl_client_certificate");
  differs(settings.tls13_only.value_or(false) != listener.tls13_only, "ssl_protocols");
  differs(settings.ciphers != listener.ciphers, "ssl_ciphers");
  differs(settings.prefer_server_ciphers != listener.prefer_server_ciphers,
          "ssl_prefer_server_ciphers");
  differs(settings.session_cache != listener.session_cache, "ssl_session_cache");
  differs(settings.session_timeout_secs != listener.session_timeout_secs, "ssl_session_timeout");
  differs(settings.session_tickets != listener.session_tickets, "ssl_session_tickets");
  return out;
}

// Joins one server to its TLS listeners. It needs the finished spec, and each entry of `listens`
// must hold a valid index into walk.listeners. Problems are added to the walk's errors or warnings
// and do not stop the loop, so the other listeners are still handled.
void attach(tree::Walk& walk, std::span<const Directive> server_block, const ir::Server& server,
            const TlsSpec& settings, std::span<const TlsListen> listens) {
  if (auto detail = unpaired_detail(settings)) {
    // Placed at the server's own certificate or key directive when it writes one; an unpaired
    // file inherited from the http block has no place in this server.
    const auto own = std::find_if(server_block.rbegin(), server_block.rend(), [](const Directive& x) {
      return x.name == "ssl_certificate" || x.name == "ssl_certificate_key";
    });
    const Directive placeless{.name = "ssl_certificate", .args = {}, .block = {}, .span = {}, .file = 0};
    walk.warn(own != server_block.rend() ? *own : placeless,
              fmt::format("{} -- this server will use the listener's default certificate", *detail));
  }
  const std::optional<ir::TlsConfig> config = build(settings);
  if (config && listens.empty()) {
    // Only a certificate this block writes itself: one inherited from the http block is
    // meant for the servers that do listen with TLS.
    if (has_directive(server_block, "ssl_certificate")) {
      walk.errors.emplace_back("ssl_certificate", Span{},
                               ek::Message{"a certificate is configured but no `listen ... ssl`"});
    }
    return;
  }
  for (std::size_t i = 0; i < listens.size(); ++i) {
    ir::Listener& listener = walk.listeners[listens[i].listener];
    // A server may name the same listener more than once; its settings are compared only the first
    // time, so the same differences are not reported twice.
    const bool repeated =
        std::any_of(listens.begin(), listens.begin() + static_cast<std::ptrdiff_t>(i),
                    [&](const TlsListen& l) { return l.listener == listens[i].listener; });
    if (!config) {
      if (!listener.tls) {
        walk.errors.emplace_back("listen", Span{},
                                 ek::Message{"`listen ... ssl` without ssl_certificate"});
      } else if (!repeated) {
        // The server takes the listener's default certificate, but not other settings.
        check_shared(walk, settings, listener, *listens[i].listen);
      }
      continue;
    }
    // Ties the server's names to its certificates. The first server adds such an entry too,
    // although its certificates also sit in the listener's own config.
    ir::SniCert entry{server.names, config->certs};
    if (!listener.tls) {
      // The first server with a certificate settles the shared values for this listener. There is
      // nothing to compare yet, so check_shared is not called.
      listener.tls = *config;
      listener.tls->alpn = alpn_for(listener);
      listener.tls->sni.push_back(std::move(entry));
      continue;
    }
    if (!repeated) check_shared(walk, settings, listener, *listens[i].listen);
    listener.tls->sni.push_back(std::move(entry));
  }
}

}  // namespace kiv::facade_conf::lower::tls
