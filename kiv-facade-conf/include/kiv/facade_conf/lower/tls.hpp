#pragma once

// The `ssl_*` directives of the http and server blocks, and how a finished server gives its
// TLS listeners their settings.
//
// Each block collects its directives into a `TlsSpec` (kept in the block's `Inherited`, so a
// server starts from the http block's). When a server block is finished, `attach` turns them
// into the TLS settings of every listener it declared with `listen ... ssl`: the first
// server that brings certificates to an address gives the listener its default certificates
// and its settings, and every server with certificates there adds one entry for the choice of
// a certificate by the name the client asks for (SNI). Lowering only records the file paths;
// the files are read when the daemon loads a configuration to serve it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::facade_conf::lower::tls {

// The cipher suites a listener can be given, in this order; TLS 1.3 suites are always offered
// and never named.
std::span<const std::string_view> supported_suites() noexcept;

// One `ssl_*` directive into `settings`. Only names of its own are claimed: an unknown `ssl_`
// name is left for the general refusal. A refused directive changes nothing.
Claimed apply(const Directive& d, TlsSpec& settings);

// Moves certificates and keys that wait for each other into pairs, in order of appearance.
void pair_up(TlsSpec& settings);

// The argument of `ssl_ciphers`: colon-separated names of supported suites, nothing else.
Expected<void, LowerError> check_ciphers(const Directive& d, std::string_view text);

// The arguments of `ssl_session_cache`, in entries: the sum of its "builtin[:N]" and
// "shared:NAME:SIZE" forms (4000 entries per megabyte), or absent when every argument is
// "off" or "none".
Expected<std::optional<std::uint32_t>, LowerError> parse_cache_spec(const Directive& d);

// What is wrong with the first certificate or key that found no partner, if any.
std::optional<std::string> unpaired_detail(const TlsSpec& settings);

// The TLS settings a listener takes from `settings`, with its pairs as default certificates and
// neither SNI entries nor ALPN protocols; absent when `settings` has no certificate pair.
std::optional<ir::TlsConfig> build(const TlsSpec& settings);

// The `ssl_*` directives of the settings that one listener holds for all of its servers, whose
// values in `settings` differ from those in `listener`.
std::vector<std::string_view> differing_shared_settings(const TlsSpec& settings,
                                                        const ir::TlsConfig& listener);

// One `listen ... ssl` of a server: the listener it named, and the directive, at which
// problems with that listener's TLS settings are reported.
struct TlsListen {
  std::uint32_t listener = 0;
  const Directive* listen = nullptr;  // in the server block, which outlives `attach`
};

// The TLS step of a finished server block (its directives applied, its listeners interned).
// Gives each listener of `listens` its TLS settings from `settings` or adds the server's SNI entry
// to those it has; records the walk's warning about an unpaired certificate or key, and the
// errors: a TLS listener with no certificate yet, a certificate that `server_block` itself
// configures without any `listen ... ssl`, and a shared setting in which the server differs
// from the listener it joins.
void attach(tree::Walk& walk, std::span<const Directive> server_block, const ir::Server& server,
            const TlsSpec& settings, std::span<const TlsListen> listens);

}  // namespace kiv::facade_conf::lower::tls
