// The http context and its server blocks.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/listen.hpp"
#include "kiv/facade_conf/lower/map.hpp"
#include "kiv/facade_conf/lower/real_ip.hpp"
#include "kiv/facade_conf/lower/rewrite.hpp"
#include "kiv/facade_conf/lower/tls.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/facade_conf/lower/upstream.hpp"
#include "kiv/facade_conf/lower/zones.hpp"
#include "kiv/facade_conf/server_name.hpp"

namespace kiv::facade_conf::lower::tree {
namespace {

// The declarations that only the http context holds, one pass per kind in this order before
// the http block's settings; `upstream` comes first, declared by its own module. The three
// real-IP directives are one kind, met in file order among themselves.
using DeclarationPass = std::span<const std::string_view>;
constexpr auto LOG_FORMAT = std::to_array<std::string_view>({"log_format"});
constexpr auto REAL_IP =
    std::to_array<std::string_view>({"real_ip_header", "set_real_ip_from", "real_ip_recursive"});
constexpr auto MAP = std::to_array<std::string_view>({"map"});
constexpr auto PROXY_CACHE_PATH = std::to_array<std::string_view>({"proxy_cache_path"});
constexpr auto LIMIT_REQ_ZONE = std::to_array<std::string_view>({"limit_req_zone"});
constexpr auto HTTP_DECLARATIONS = std::to_array<DeclarationPass>({
    LOG_FORMAT,
    REAL_IP,
    MAP,
    PROXY_CACHE_PATH,
    LIMIT_REQ_ZONE,
});

bool is_declaration(std::string_view name) {
  return name == "upstream" || name == "server" ||
         std::any_of(HTTP_DECLARATIONS.begin(), HTTP_DECLARATIONS.end(),
                     [name](DeclarationPass pass) { return listed(pass, name); });
}

}  // namespace

void Walk::http(std::span<const Directive> block) {
  for (const Directive& d : block) {
    if (d.name == "upstream") upstream::declare(d, *this);
  }
  // The declarations come before every other directive of the block, so that a log format,
  // map variable or zone can be used anywhere in it, also above its declaration.
  for (const Directive& d : block) {
    if (!listed(LOG_FORMAT, d.name)) continue;
    if (auto format = take(access::lower_log_format(d, vars))) {
      log_formats.insert_or_assign(std::move(format->first), std::move(format->second));
    }
  }
  // A block that trusts no proxy leaves the setting of an earlier http block in place.
  if (auto real_ip_setting = real_ip::lower(block, errors)) {
    globals.real_ip = std::move(*real_ip_setting);
  }
  for (const Directive& d : block) {
    if (!listed(MAP, d.name)) continue;
    if (auto table = take(map::lower(*this, d))) maps.push_back(std::move(*table));
  }
  for (const Directive& d : block) {
    if (!listed(PROXY_CACHE_PATH, d.name)) continue;
    if (auto zone = take(lower_cache_path(d))) cache_zones.push_back(std::move(*zone));
  }
  for (const Directive& d : block) {
    if (!listed(LIMIT_REQ_ZONE, d.name)) continue;
    if (auto zone = take(access::lower_limit_req_zone(d, vars))) {
      limit_req_zones.push_back(std::move(*zone));
    }
  }

  Inherited settings = Inherited::child(Inherited::root(), block);
  for (const Directive& d : block) {
    if (is_declaration(d.name)) continue;
    if (d.name == "error_log") {
      // The same setting as the main context's `error_log`: the later one in the file wins.
      if (auto log = take(access::lower_error_log(d))) globals.error_log = std::move(*log);
      continue;
    }
    apply_common(d, settings, BlockLevel::Http);
  }
  globals.access_logs = settings.access_logs;

  for (const Directive& d : block) {
    if (d.name != "server") continue;
    if (!d.block) {
      errors.push_back(needs_block(d));
      continue;
    }
    server(d, settings);
  }
}

void Walk::server(const Directive& d, const Inherited& http_settings) {
  const std::vector<Directive>& block = *d.block;
  const auto id = static_cast<ir::ServerRef>(servers.size());
  Inherited settings = Inherited::child(http_settings, block);

  ir::Server server;
  server.id = id;
  std::vector<std::uint32_t> default_for;
  std::vector<tls::TlsListen> tls_listens;

  for (const Directive& child : block) {
    const std::string_view name = child.name;
    if (name == "location") continue;
    if (name == "listen") {
      const auto spec = take(listen::lower(child));
      if (!spec) continue;
      const std::uint32_t index = intern_listener(*spec);
      server.listeners.push_back(index);
      if (spec->default_server) default_for.push_back(index);
      if (spec->ssl) tls_listens.push_back({index, &child});
    } else if (name == "server_name") {
      for (const std::string& arg : child.args) {
        if (auto warning = server_name::suspicious_warning(arg)) warn(child, std::move(*warning));
        auto names = server_name::parse_all(arg);
        if (!names) {
          // The compiler's own message is not shown: the argument says what was refused.
          errors.push_back(LowerError::invalid(child, arg, "server_name"));
          continue;
        }
        for (ir::ServerName& n : *names) server.names.push_back(std::move(n));
      }
    } else if (auto claimed = rewrite::lower_into(child, vars, server.rewrite); !claimed) {
      errors.push_back(std::move(claimed).error());
    } else if (*claimed == Claim::NotMine) {
      apply_common(child, settings, BlockLevel::Server);
    }
  }

  if (server.listeners.empty()) {
    listen::ListenSpec any;
    any.addr = common::SocketAddr(common::IpAddr(), listen::DEFAULT_PORT);
    server.listeners.push_back(intern_listener(any));
  }
  for (const std::uint32_t index : default_for) {
    if (index < listeners.size()) listeners[index].default_server = id;
  }
  tls::attach(*this, block, server, settings.tls, tls_listens);

  // Locations come after every other directive of the server, so that all of the server's
  // settings reach them wherever they stand in the block.
  ir::matcher::LocationSetBuilder builder;
  bool has_root = false;
  const auto add = [&](LoweredLocation lowered) {
    const ir::Location& l = lowered.location;
    if (const auto* p = std::get_if<ir::matcher::path_match::Prefix>(&l.kind.kind)) {
      has_root = has_root || p->text == "/";
    } else if (const auto* s = std::get_if<ir::matcher::path_match::PrefixStop>(&l.kind.kind)) {
      has_root = has_root || s->text == "/";
    }
    if (lowered.name) {
      server.named_locations.emplace_back(std::move(*lowered.name), l.id);
    } else {
      builder.push(l.kind, l.id);
    }
    server.locations.push_back(std::move(lowered.location));
  };
  for (const Directive& child : block) {
    if (child.name != "location") continue;
    if (!child.block) {
      errors.push_back(needs_block(child));
      continue;
    }
    if (auto lowered = take(location(child, *child.block, settings))) add(std::move(*lowered));
  }

  // Without a prefix location "/" of its own (an exact "= /" does not count), the server
  // answers every other path from a location "/" with the server's settings, lowered from an
  // empty block that stands where the server block's first directive does.
  if (!has_root) {
    Directive root;
    root.name = "location";
    root.args = {"/"};
    root.block.emplace();
    if (!block.empty()) {
      root.span = block.front().span;
      root.file = block.front().file;
    }
    // "/" is a valid argument: the location is always lowered.
    if (auto lowered = take(location(root, {}, settings))) add(std::move(*lowered));
  }
  server.location_set = std::move(builder).build();

  server.error_pages = settings.error_pages;
  server.access_logs = settings.access_logs;
  server.error_log = settings.error_log;
  servers.push_back(std::move(server));
}

std::uint32_t Walk::intern_listener(const listen::ListenSpec& spec) {
  const auto position = static_cast<std::uint32_t>(listeners.size());
  const auto [entry, added] = listener_positions.try_emplace(spec.addr, position);
  if (!added) return entry->second;
  ir::Listener listener;
  listener.addr = spec.addr;
  listener.backlog = spec.backlog.value_or(511);
  listener.http2 = spec.http2;
  listener.reuseport = spec.reuseport;
  listeners.push_back(std::move(listener));
  return position;
}

}  // namespace kiv::facade_conf::lower::tree
