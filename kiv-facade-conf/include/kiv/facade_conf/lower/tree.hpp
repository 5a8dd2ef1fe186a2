#pragma once

// Lowering of one expanded directive tree into a configuration model. `lower_config` owns
// the walk: it starts from the model's defaults, interprets the main context itself, checks
// the variable table, and either assembles the model or returns every error it met. A bad
// directive never stops the walk.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/socket_addr.hpp"
#include "kiv/common/text_map.hpp"
#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/error.hpp"
#include "kiv/facade_conf/lower/inherit.hpp"
#include "kiv/facade_conf/lower/listen.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/ir/model.hpp"
#include "kiv/ir/phase.hpp"
#include "kiv/ir/upstream.hpp"
#include "kiv/ir/var.hpp"
#include "kiv/resolver/system.hpp"

namespace kiv::facade_conf::lower::tree {

// The kind of block whose directives are being applied.
enum class BlockLevel : std::uint8_t { Http, Server, Location };

// One lowered `location` block: its record, and its name when it was declared "@name".
struct LoweredLocation {
  ir::Location location;
  std::optional<std::string> name;
};

// The state of one lowering run. Created by `lower_config` (or a test) and handed by mutable
// reference to every lowering function, which fill the collections and record errors; it
// lives for that one run and its parts move into the model at the end.
struct Walk {
  // A walk without a lookup of its own knows no host name and never asks the system resolver.
  Walk() = default;
  explicit Walk(resolver::HostLookup& host_lookup) : lookup(&host_lookup) {}

  // Where the host names of `upstream` servers and literal proxy targets are looked up; never
  // null.
  resolver::HostLookup* lookup = &resolver::no_lookup();
  ir::Globals globals;  // starts at the defaults of a configuration that sets nothing
  std::vector<ir::Listener> listeners;  // no two with the same address
  // The position of each listener in `listeners` by its address, so that a configuration with
  // thousands of `listen` lines interns each in constant time.
  std::unordered_map<common::SocketAddr, std::uint32_t, common::SocketAddrHash> listener_positions;
  std::vector<ir::Server> servers;
  ir::LocationId next_location_id = 0;  // one counter for every location of the configuration
  // Upstream groups in the order they were made; a group's position is its `UpstreamRef`.
  std::vector<ir::Upstream> upstreams;
  // Named groups under their name, implicit ones under "{host}|{port}". A later group of the
  // same name takes over the entry; the earlier one stays in the list.
  common::TextMap<ir::UpstreamRef> upstream_names;
  // The declarations of every http block, shared by the whole configuration: a map's position
  // is the number its target variable's kind carries; a later log format of a name replaces
  // the earlier one.
  std::vector<ir::MapTable> maps;
  access::LogFormats log_formats;
  std::vector<ir::LimitReqZone> limit_req_zones;
  std::vector<ir::CacheZone> cache_zones;
  ir::VarTable vars;
  // Carried to start-up in the model, each as its one-line display.
  std::vector<LowerWarning> warnings;
  std::vector<LowerError> errors;  // in the order they were met

  // Records an error about `d` (its name, span and file).
  void err(const Directive& d, LowerErrorKind kind);
  // Records a warning about `d`.
  void warn(const Directive& d, std::string text);
  // Records several errors at once, keeping their order.
  void errs(std::vector<LowerError> more);
  // The value of a lowering step that succeeded; nothing for one that failed, whose error is
  // recorded.
  template <class T>
  std::optional<T> take(Expected<T, LowerError> result) {
    if (result) return std::move(*result);
    errors.push_back(std::move(result).error());
    return std::nullopt;
  }

  // The kinds of zone a directive can name.
  enum class ZoneKind : std::uint8_t { LimitReq, Cache };
  // Notes that `d` (a `limit_req` or `proxy_cache`) names the zone `zone`. Zones may be
  // declared anywhere in the http context, so the name is checked when the walk ends, and
  // one that nothing declares is reported at `d`.
  void use_zone(const Directive& d, ZoneKind kind, std::string_view zone);

  // The unnamed group for a literal `proxy_pass` or `fastcgi_pass` target: the same host text
  // and port always give the same group, so the host is looked up once per configuration. A
  // lookup failure is returned for the caller to report on its own directive.
  Expected<ir::UpstreamRef, resolver::ConfigResolveError> implicit_upstream(std::string_view host,
                                                                            std::uint16_t port);

  // Interprets one directive of the main context.
  void main_directive(const Directive& d);

  // Lowers the directives of one http block: its http-only declarations, its own settings,
  // then its servers.
  void http(std::span<const Directive> block);
  // Lowers one `server` directive that has a block into a server appended to `servers`.
  void server(const Directive& d, const Inherited& http_settings);
  // The position of the listener for `spec`'s address, created from `spec` when no listener
  // has that address yet; an existing listener is never changed.
  std::uint32_t intern_listener(const listen::ListenSpec& spec);
  // Lowers one `location` directive `d` with the directives `block` under the settings of its
  // server: the block's directives in order, then its content handler; the record takes the
  // next location identifier. Errors inside the block are recorded and leave the directive
  // out; only arguments that do not say which requests reach the block are returned as an
  // error, and such a location is dropped whole without using up an identifier.
  Expected<LoweredLocation, LowerError> location(const Directive& d,
                                                 std::span<const Directive> block,
                                                 const Inherited& server_settings);
  // What answers the requests of a location, chosen from its finished settings: FastCGI, a
  // proxy, static files, or nothing (404). A target that cannot be reached as written is
  // recorded as an error about the location `d`, which then answers 404.
  ir::phase::ContentHandler content_handler(const Directive& d, const Inherited& settings);
  // A directive of an http, server or location block that the block's own walk does not
  // claim, applied to the settings of that block (at `level`). It is offered to the handler
  // of each area in a fixed order: response cache, proxy, FastCGI, substitution, compression
  // and static files, access, response headers, error pages, logs, this level's own settings
  // (time-outs, keep-alive, file-I/O gate, resolver), TLS, then the tuning directives that are
  // accepted without effect; a name that no area claims is refused. Errors are recorded.
  void apply_common(const Directive& d, Inherited& settings, BlockLevel level);

  // Ends the walk: records one error per zone name that `limit_req` or `proxy_cache` gives
  // and no declaration has (a typo would otherwise pass the configuration test and fail
  // requests later), then one per variable that templates referenced but nothing defined (in
  // slot order, after every other error), and returns every error, or the model assembled
  // from the walk with the warnings as they are placed now.
  Expected<ir::IrConfig, std::vector<LowerError>> finish() &&;

 private:
  struct ZoneUse {
    ZoneKind kind;
    std::string zone;
    std::string directive;
    Span span;
    FileId file = 0;
  };
  std::vector<ZoneUse> zone_uses_;  // in the order they were met
};

// Lowers the expanded top-level directives of one configuration, looking host names up through
// `lookup`. An empty list gives a model with all defaults and nothing to serve; whether that is
// acceptable is for validation.
Expected<ir::IrConfig, std::vector<LowerError>> lower_config(std::span<const Directive> directives,
                                                             resolver::HostLookup& lookup);

}  // namespace kiv::facade_conf::lower::tree
