// Location blocks: their arguments, the walk of their directives, the content handler and the
// assembly of the record.

#include "kiv/facade_conf/lower/location.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/facade_conf/lower/access.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/fastcgi.hpp"
#include "kiv/facade_conf/lower/rewrite.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/facade_conf/lower/try_files.hpp"
#include "kiv/ir/pattern.hpp"

namespace kiv::facade_conf::lower {
namespace {

namespace ek = lower_error_kind;
namespace pm = ir::matcher::path_match;
namespace ch = ir::phase::content_handler;

// The run-time resolver of a proxy target named by variables, from the settings that apply
// to its location.
std::optional<ir::phase::ResolverConfig> resolver_config(const tree::Inherited& settings) {
  // Without a resolver setting, the dynamic proxy target is still built but carries no resolver.
  if (!settings.resolver) return std::nullopt;
  ir::phase::ResolverConfig config;
  config.addresses = settings.resolver->servers;
  // Left at the config's own default when no validity was given. `count()` drops the unit, so the
  // durations have to be in milliseconds to match the fields.
  if (settings.resolver->valid) config.valid_ms = settings.resolver->valid->count();
  config.timeout_ms = settings.resolver_timeout.count();
  config.ipv6 = settings.resolver->ipv6;
  return config;
}

}  // namespace

namespace location {

// One argument is a name or a plain prefix; two are a modifier and a path. The name is set only
// for the "@" form, and `Walk::server` uses it to tell named locations from those it puts in the
// matcher.
Expected<LocationArgs, LowerError> parse_location_args(const Directive& d) {
  const auto& args = d.args;
  if (args.size() == 1) {
    const std::string& arg = args[0];
    if (arg.starts_with('@')) {
      // "@fallback" gives the name "fallback", while the kind keeps the text with its "@".
      return LocationArgs{ir::LocationKind{pm::Exact{arg}}, arg.substr(1)};
    }
    return LocationArgs{ir::LocationKind{pm::Prefix{arg}}, std::nullopt};
  }
  // No arguments at all end up here as well.
  if (args.size() != 2) return std::unexpected(LowerError::arity(d, "1 or 2", args.size()));

  const std::string& modifier = args[0];
  const std::string& path = args[1];
  if (modifier == "=") return LocationArgs{ir::LocationKind{pm::Exact{path}}, std::nullopt};
  if (modifier == "^~") return LocationArgs{ir::LocationKind{pm::PrefixStop{path}}, std::nullopt};
  if (modifier == "~" || modifier == "~*") {
    // "~*" differs from "~" only in the flag for ignoring case. The pattern is compiled now, so a
    // bad expression is reported at its location.
    auto pattern = ir::pattern::Pattern::config(path, modifier == "~*");
    if (!pattern) return std::unexpected(LowerError::at(d, ek::Regex{pattern.error().message()}));
    return LocationArgs{ir::LocationKind{pm::Regex{std::move(*pattern)}}, std::nullopt};
  }
  return std::unexpected(LowerError::at(d, ek::UnknownFlag{modifier}));
}

}  // namespace location

namespace tree {

// Lowers one location block in three stages: parse the arguments, walk the directives, assemble
// the record. Only bad arguments make it fail; an error in a child directive is added to `errors`
// and the walk goes on, so that one run reports as many as possible. `Walk::server` also calls it
// with an empty block for a server that has no "/" location.
Expected<LoweredLocation, LowerError> Walk::location(const Directive& d,
                                                     std::span<const Directive> block,
                                                     const Inherited& server_settings) {
  // Comes first, so a location with bad arguments returns before its block is walked and uses up
  // no identifier.
  location::LocationArgs args = KIV_TRY(location::parse_location_args(d));
  // Has to come before the loop: it empties the inherited lists that this block sets itself, and
  // `apply_common` then fills this private copy.
  Inherited settings = Inherited::child(server_settings, block);
  ir::Location out;

  for (const Directive& child : block) {
    const std::string_view name = child.name;
    if (name == "location") {
      // The nested block is not walked: its errors would only add noise to this one.
      err(child, ek::Message{"nested location is not supported"});
    } else if (name == "internal") {
      if (child.block) {
        errors.push_back(no_block(child));
      } else {
        out.internal = true;  // arguments are not read
      }
    } else if (name == "try_files") {
      // `try_files` and `mirror` share this list, so their operations keep the order they have in
      // the file.
      if (auto op = take(try_files::lower(child, vars))) out.pre_content.push_back(std::move(*op));
    } else if (name == "mirror") {
      // "mirror off" gives no operation.
      if (auto op = take(try_files::lower_mirror(child, vars)); op && *op) {
        // Two levels of optional: the outer one is empty after an error, the inner one for "off".
        out.pre_content.push_back(std::move(**op));
      }
    } else if (name == "mirror_request_body") {
      // Only checked for errors; a valid directive leaves nothing in the record.
      if (auto checked = try_files::check_mirror_request_body(child); !checked) {
        errors.push_back(std::move(checked).error());
      }
    } else if (name == "limit_req") {
      if (auto op = take(access::lower_limit_req(child))) {
        // Reads the zone name out of the operation, so it has to stay ahead of the move on the
        // next step.
        use_zone(child, ZoneKind::LimitReq, std::get<ir::phase::pre_access_op::LimitReq>(*op).zone);
        out.pre_access.push_back(std::move(*op));
      }
    } else if (auto claimed = rewrite::lower_into(child, vars, out.rewrite); !claimed) {
      errors.push_back(std::move(claimed).error());
    } else if (*claimed == Claim::NotMine) {
      // Reached only by directives that neither the branches above nor the rewrite module took.
      // The changes go to `settings` and enter the record after the loop.
      apply_common(child, settings, BlockLevel::Location);
    }
  }

  // Chosen after the loop because the handler depends on the merged settings: a directive at the
  // end of the block counts as much as one at the top.
  out.content = content_handler(d, settings);
  settings.fill_location(out);
  // Needs the location's kind, so it has to run before `args.kind` is moved into the record.
  out.proxy_redirects = settings.proxy.resolve_redirects(args.kind);
  // Both lists are made for every location; which one applies follows the FastCGI target.
  out.hidden_headers = settings.fastcgi.pass ? fastcgi::resolve_hidden_headers(settings.fastcgi)
                                             : settings.proxy.resolve_hidden_headers();
  out.kind = std::move(args.kind);
  // One identifier per location record: memory runs out long before 2^32 of them.
  out.id = next_location_id++;
  return LoweredLocation{std::move(out), std::move(args.name)};
}

// Picks exactly one handler, tried in the order FastCGI, proxy, static files, not found. On an
// error it records the message and returns `NotFound`, so the location still gets a complete
// record and lowering continues.
ir::phase::ContentHandler Walk::content_handler(const Directive& d, const Inherited& settings) {
  const fastcgi::FastCgiSpec& fcgi = settings.fastcgi;
  const proxy::ProxySpec& px = settings.proxy;
  const static_files::StaticSpec& files = settings.files;

  if (fcgi.pass) {
    if (px.host) {
      err(d, ek::Message{"a location cannot have both fastcgi_pass and proxy_pass"});
      return ch::NotFound{};
    }
    ch::FastCgi handler;
    const std::string_view target = *fcgi.pass;
    if (target.starts_with("unix:")) {
      // 5 is the length of "unix:", so "unix:/run/app.sock" leaves the path "/run/app.sock".
      handler.target = ir::phase::fastcgi_target::Unix{std::string(target.substr(5))};
    } else if (const auto named = upstream_names.find(target); named != upstream_names.end()) {
      // A declared upstream wins over reading the target as an address. `Walk::http` declares the
      // upstreams of its block before it lowers any server, so one written further down in the
      // block is found too.
      handler.target = ir::phase::fastcgi_target::Upstream{named->second};
    } else {
      const auto ref = implicit_upstream(target, 80);
      if (!ref) {
        err(d, ek::Message{ref.error().message()});
        return ch::NotFound{};
      }
      handler.target = ir::phase::fastcgi_target::Upstream{*ref};
    }
    handler.params = fcgi.params;
    handler.index = fcgi.index;
    handler.split_path_info = fcgi.split_path_info;
    // The handler's root is not optional, so a location without a root gets an empty template. For
    // FastCGI the root is only extra data and does not select the static handler.
    handler.root = files.root ? *files.root : ir::Template::literal("");
    handler.pass_request_body = fcgi.pass_request_body;
    handler.pass_request_headers = fcgi.pass_request_headers;
    handler.alias = files.alias;
    return handler;
  }

  if (px.host) {
    ch::Proxy handler;
    // Tested before the lookup by name: a host built from variables is known only at run time, so
    // no upstream can be chosen here. The enclosing test means `host` has to be set along with the
    // template.
    if (px.host_template) {
      handler.target =
          ir::phase::proxy_target::Dynamic{*px.host_template, px.port, resolver_config(settings)};
    } else if (const auto named = upstream_names.find(*px.host); named != upstream_names.end()) {
      handler.target = ir::phase::proxy_target::Upstream{named->second};
    } else {
      // The port follows the scheme, 443 for https and 80 otherwise, because the host text does
      // not carry the scheme.
      const auto ref = implicit_upstream(*px.host, px.https ? 443 : 80);
      if (!ref) {
        err(d, ek::Message{ref.error().message()});
        return ch::NotFound{};
      }
      handler.target = ir::phase::proxy_target::Upstream{*ref};
    }
    handler.uri = px.uri;
    handler.set_headers.assign(px.set_headers.begin(), px.set_headers.end());
    handler.tls = px.resolve_tls();
    handler.http11 = px.http11;
    handler.pass_request_body = px.pass_request_body;
    return handler;
  }

  // Reached only without a FastCGI or proxy target, so a root inherited from the server does not
  // get in the way of a location that passes requests on.
  if (files.root) {
    ch::Static handler;
    handler.root = *files.root;
    handler.index = files.index;
    handler.alias = files.alias;
    handler.autoindex = files.autoindex;
    return handler;
  }
  // Also the outcome for the "/" location that `Walk::server` adds, when the server's settings
  // hold neither a target nor a root.
  return ch::NotFound{};
}

}  // namespace tree
}  // namespace kiv::facade_conf::lower
