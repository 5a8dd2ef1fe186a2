/*
 * Turns a matched location into the Action that answers the request: a file, a directory listing,
 * a proxy or FastCGI hand-over, or a direct response. The content function picks the handler, and
 * each handler renders its templates through the shared VarContext, so values set there earlier
 * are visible to later renderings. Storage lent by Ctx is moved out or written in place and is put
 * back when a proxy or FastCGI value is refused. Index files and error pages leave this path and
 * carry a raised depth. Rendered values pass a control-byte check before they go into a header, a
 * request target or a FastCGI parameter.
 */
#include "kiv/engine/content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "kiv/common/overloaded.hpp"
#include "kiv/engine/error_status.hpp"
#include "kiv/engine/fastcgi.hpp"
#include "kiv/engine/httpdate.hpp"
#include "kiv/engine/phases.hpp"
#include "kiv/engine/uri.hpp"

namespace kiv::engine::phases {

namespace {

namespace ch = ir::phase::content_handler;

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

// Two numbers overflow only when they have the same sign, so the sign of b alone tells which end
// was passed: INT64_MAX_VALUE plus 5 stays INT64_MAX_VALUE.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? INT64_MAX_VALUE : INT64_MIN_VALUE;
}

void append_decimal(std::string& out, std::int64_t value) {
  // The longest 64-bit value, the lowest negative one, takes 20 characters, so to_chars cannot run
  // out of room and its error code need not be looked at.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// A template that gives no text: no parts, or one empty literal. A template with a variable
// counts as a text even when it renders empty.
bool template_empty(const ir::Template& tmpl) noexcept {
  const auto literal = tmpl.as_literal();
  return literal && literal->empty();
}

// In UTF-8 a byte of the form 10xxxxxx continues a character. In the two bytes C3 A9, position 1
// is inside the character, since A9 & C0 is 80. The end of the text, and any position past it,
// counts as a boundary, which also keeps the index in range.
bool on_char_boundary(std::string_view text, std::size_t pos) noexcept {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

const ir::Upstream* find_upstream(const ir::IrConfig& config, ir::UpstreamRef ref) noexcept {
  // When groups are stored at the index equal to their id, this finds the group at once. The size
  // test must come first, because ref may lie outside the list; if the id differs, the scan below
  // still finds the group wherever it stands.
  if (ref < config.upstreams.size() && config.upstreams[ref].id == ref) {
    return &config.upstreams[ref];
  }
  for (const ir::Upstream& group : config.upstreams) {
    if (group.id == ref) return &group;
  }
  return nullptr;
}

// The rendered key of a group that balances by `hash`.
std::optional<std::string> hash_key_of(const ir::IrConfig& config, ir::UpstreamRef ref,
                                       vars::VarContext& vars) {
  // An unknown group and a group with another policy both give nullopt, so the key template is
  // rendered only where a hash policy will use it.
  const ir::Upstream* group = find_upstream(config, ref);
  if (group == nullptr) return std::nullopt;
  const auto* hash = std::get_if<ir::lb_policy::Hash>(&group->policy);
  if (hash == nullptr) return std::nullopt;
  return vars.render(hash->key);
}

// The Respond of a location: its added headers and body filters, its types and redirect
// policy.
Action::Respond located_respond(const ir::Location& location, std::uint16_t status,
                                HeaderList headers, BodyFilters filters) {
  Action::Respond r;
  r.status = status;
  r.headers = std::move(headers);
  r.filters = std::move(filters);
  r.default_type = location.default_type.get();
  r.types = location.types.get();
  r.redirect = location.redirect;
  return r;
}

// Whether the method is served by a static location: GET and HEAD are, POST only as far as
// a directory (its index re-enters the location pass).
enum class StaticMethod : std::uint8_t { Serve, DirectoryOnly, Refuse };

// The comparison is exact and case-sensitive, so "get" is refused.
StaticMethod static_method(std::string_view method) noexcept {
  if (method == "GET" || method == "HEAD") return StaticMethod::Serve;
  if (method == "POST") return StaticMethod::DirectoryOnly;
  return StaticMethod::Refuse;
}

// The added headers are rendered only for the answers that carry them: not for an error
// status, nor for an index file that re-enters the location pass.
Action static_content(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                      const ir::Location& location, const ch::Static& handler) {
  const std::uint64_t start = ctx.request.start_unix_ms;
  // A root without a variable is the configuration's own text, with no copy for the request.
  const std::optional<std::string_view> literal_root = handler.root.as_literal();
  const std::string rendered_root = literal_root ? std::string() : vars.render(handler.root);
  const std::string_view root = literal_root ? *literal_root : std::string_view(rendered_root);
  // The path is written into the room the pass keeps from the last file answer (it stays there
  // while a look-up that must wait runs the pass again): no allocation for the usual request.
  // Nothing below changes the URI before the path is made and looked up.
  std::string own_path;
  std::string& path = ctx.file_path != nullptr ? *ctx.file_path : own_path;
  const std::string_view request_uri = vars.uri();
  if (auto resolved = resolve_for_into(path, location, root, handler.alias, request_uri);
      !resolved) {
    // Only a path judged Invalid is answered as the client's fault; other resolve errors become
    // 500.
    const std::uint16_t status =
        resolved.error().kind() == static_path::ResolveError::Kind::Invalid ? 403 : 500;
    return error_status(ctx, vars, status, depth, &location);
  }
  const StaticMethod method = static_method(ctx.request.method);
  // Refused before the file system is asked, so such a method costs no stat. It comes after the
  // path is resolved, so a path that cannot be resolved answers 403 or 500 whatever the method.
  if (method == StaticMethod::Refuse) return error_status(ctx, vars, 405, depth, &location);

  const Stat stat = ctx.calls.stat(path);
  switch (stat.tag()) {
    case Stat::Tag::File:
      // POST got this far only because the path might have been a directory; a plain file refuses
      // it.
      if (method == StaticMethod::DirectoryOnly) {
        return error_status(ctx, vars, 405, depth, &location);
      }
      return file_answer(location, vars, start, std::move(path));
    case Stat::Tag::Directory:
      break;
    case Stat::Tag::NotFound:
      return error_status(ctx, vars, 404, depth, &location);
    case Stat::Tag::Forbidden:
      return error_status(ctx, vars, 403, depth, &location);
    case Stat::Tag::Unavailable:
      return error_status(ctx, vars, stat.status(), depth, &location);
  }

  // A copy: the index files below set the URI.
  const std::string uri(request_uri);
  // Without the final slash, relative links in the directory's pages would resolve against its
  // parent, so the client is sent to the slashed form with its arguments kept: /docs with
  // arguments a=1 gives /docs/?a=1. No index file is looked for in this case.
  if (!uri.ends_with('/')) {
    HeaderList headers;
    if (auto refused = render_added_headers(location, vars, start, headers)) {
      return std::move(*refused);
    }
    Action::Respond r =
        located_respond(location, DIRECTORY_REDIRECT_STATUS, std::move(headers), BodyFilters{});
    std::string target = uri;
    target += '/';
    if (!vars.args().empty()) {
      target += '?';
      target += vars.args();
    }
    r.location = std::move(target);
    return r;
  }

  // The URI goes in twice: as a view from which index candidates are built, and as a copy that the
  // listing can own.
  return directory_answer(ctx, vars, depth, location, handler, root, std::move(path), uri, uri);
}

// Writes the `proxy_set_header` edits into `edits`, emptied first: each name and each value
// without a variable as a view of the configuration, each other value rendered into a kept
// text. The operation whose value holds a control byte, when one does; else null.
const ir::phase::HeaderOp* write_edits(const std::vector<ir::phase::HeaderOp>& ops,
                                       vars::VarContext& vars, HeaderEdits& edits) {
  edits.clear();
  if (ops.empty()) return nullptr;
  // A first walk counts the values that need rendering, so that room for them is reserved before
  // any is written. The edits hold views into those texts, so a text must stay where it is while
  // later ones are added.
  std::size_t rendered = 0;
  for (const ir::phase::HeaderOp& op : ops) {
    const auto* set = std::get_if<ir::phase::header_op::Set>(&op);
    if (set != nullptr && !set->value.as_literal()) ++rendered;
  }
  edits.reserve(ops.size(), rendered);
  for (const ir::phase::HeaderOp& op : ops) {
    const auto* set = std::get_if<ir::phase::header_op::Set>(&op);
    if (set == nullptr) continue;
    std::string_view value;
    if (const std::optional<std::string_view> literal = set->value.as_literal()) {
      value = *literal;
    } else {
      std::string& text = edits.next_text();
      vars.render_into(set->value, text);
      value = text;
    }
    // Stops at the first bad value and leaves the edits before it in place. The caller must not
    // send this partial list; the next call clears it.
    if (!is_safe_header_value(value)) return &op;
    edits.push_back(HeaderEdit{header_edit::Set{set->name, value}});
  }
  return nullptr;
}

// Builds the upstream request in order: target, destination, header edits, then the cache
// decision. Any of the first three can end in a refusal, and then the already rendered response
// headers are dropped with the rest.
Action proxy_content(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                     const ir::Location& location, const ch::Proxy& proxy, HeaderList headers) {
  Action::Proxy p;
  p.destination.uri = proxy_request_target(ctx, vars, depth, location, proxy);
  // A line break in the target would end the request line early and let the rest be read as
  // headers, so the finished target is checked, after rewriting and rendering.
  if (uri::has_control_byte(p.destination.uri)) {
    return refuse("upstream request target holds a control byte");
  }

  std::string host_text;
  if (const auto* group = std::get_if<ir::phase::proxy_target::Upstream>(&proxy.target)) {
    p.destination.target = proxy_target::Upstream{group->upstream};
    p.destination.hash_key = hash_key_of(ctx.config, group->upstream, vars);
    // The group's number stands in for the host in the default cache key. With a configured key
    // the text would go unused, so it is not made.
    if (location.cache && template_empty(location.cache->key)) {
      host_text = fmt::format("{}", group->upstream);
    }
  } else {
    const auto& dynamic = std::get<ir::phase::proxy_target::Dynamic>(proxy.target);
    proxy_target::Dynamic target;
    target.host = vars.render(dynamic.host);
    if (uri::has_control_byte(target.host)) return refuse("upstream host holds a control byte");
    target.default_port = dynamic.port;
    target.resolver = dynamic.resolver;
    // Copied here because target, with its host, is moved away on the next line, while the cache
    // key is built further down.
    if (location.cache) host_text = target.host;
    p.destination.target = std::move(target);
  }

  // Names and values without variables are the configuration's own texts; only the other
  // values are rendered, into the pass's kept texts.
  if (ctx.proxy_edits != nullptr) p.header_edits = std::move(*ctx.proxy_edits);
  // The kept edits were moved into the action to reuse their storage. On a refusal the action is
  // dropped, so they are handed back first; otherwise the pass would lose that storage.
  if (const ir::phase::HeaderOp* bad = write_edits(proxy.set_headers, vars, p.header_edits)) {
    const std::string_view name = std::get<ir::phase::header_op::Set>(*bad).name;
    if (ctx.proxy_edits != nullptr) *ctx.proxy_edits = std::move(p.header_edits);
    return refuse(fmt::format("value of request header \"{}\" holds a control byte", name));
  }

  // Points into the configuration rather than copying, so the configuration must outlive the
  // action.
  p.destination.tls = proxy.tls ? &*proxy.tls : nullptr;
  p.destination.client = ctx.client.ip();
  p.destination.http11 = proxy.http11;
  p.headers = std::move(headers);
  if (location.cache) {
    CacheDecision decision;
    // The key uses the request URI as received, not the current one, so a rewrite inside the
    // server does not change the default key.
    decision.key =
        cache_key(*location.cache, vars, ctx.request.scheme, host_text, ctx.request.request_uri);
    const ir::CacheConfig& c = *location.cache;
    decision.policy.valid = c.valid;
    decision.policy.methods = c.methods;
    decision.policy.use_stale = c.use_stale;
    decision.policy.lock_timeout_ms = c.lock_timeout_ms;
    decision.policy.lock_age_ms = c.lock_age_ms;
    decision.policy.min_uses = c.min_uses;
    decision.policy.lock = c.lock;
    decision.policy.revalidate = c.revalidate;
    decision.policy.background_update = c.background_update;
    p.cache = std::move(decision);
  }
  p.limits = location.limits;
  p.pass_request_body = proxy.pass_request_body;
  p.intercept_errors = proxy.intercept_errors;
  p.redirects = location.proxy_redirects.get();
  p.hidden_headers = location.hidden_headers.get();
  return p;
}

// Writes the configured parameters into `params`, emptied first, each value rendered in place.
// The parameter whose value holds a control byte, when one does (the list then stops there);
// else null. Out of line: the loop keeps its state in registers across the rendering calls,
// where inside the content phase it would spill every value.
[[gnu::noinline]] const ir::phase::FastCgiParam* write_params(
    const std::vector<ir::phase::FastCgiParam>& list, vars::VarContext& vars,
    FastCgiParams& params) {
  params.clear();
  for (const ir::phase::FastCgiParam& param : list) {
    // Each parameter is opened with start, its value is rendered straight into the list, and then
    // finish keeps it or cancel takes it back. An unsafe value returns with the entry still open,
    // so the list must be cleared before it is used again.
    params.start(param.name);
    vars.render_into(param.value, params.value_out());
    // The test needs the rendered value: a template with a variable may turn out empty only for
    // this request, and the parameter is then left out instead of being sent empty.
    if (param.if_not_empty && params.value_empty()) {
      params.cancel();
      continue;
    }
    // The application may write these into its own answer's head.
    if (!is_safe_header_value(params.value())) return &param;
    params.finish();
  }
  return nullptr;
}

// The steps depend on each other. The root is rendered first, the script name and file name are
// made from it and the URI, and all are set in vars before write_params runs, because the
// configured parameters may refer to them.
Action fastcgi_content(Ctx& ctx, vars::VarContext& vars, const ir::Location& location,
                       const ch::FastCgi& handler, HeaderList headers) {
  // The pass's kept storage is written over in place; without one, fresh storage.
  std::optional<FastCgiStorage> fresh;
  // The optional stays empty when the pass lends its storage; otherwise it owns the storage, and
  // the reference holds until this function returns.
  FastCgiStorage& storage = ctx.fastcgi != nullptr ? *ctx.fastcgi : fresh.emplace();
  std::string& root = storage.root;
  root.clear();
  vars.render_into(handler.root, root);
  const std::string_view document_root = fastcgi::document_root(root);
  vars.set_document_root(document_root);
  // Without an expression to split it and without an index to add, the script name is the
  // URI as it stands and there is no path info: no texts of their own are made for them.
  const std::string_view uri = vars.uri();
  // Declared at this level, not inside the branch, because script_name and path_info may view its
  // texts and are used further down.
  std::optional<fastcgi::Split> split;
  std::string_view script_name = uri;
  std::string_view path_info;
  if (handler.split_path_info || (handler.index && uri.ends_with('/'))) {
    split = fastcgi::split(uri, handler.split_path_info ? &*handler.split_path_info : nullptr,
                           handler.index);
    script_name = split->script_name;
    path_info = split->path_info;
  }
  // Taken out of the kept storage to reuse its capacity, then emptied. With document root /srv and
  // script name /a.php it becomes /srv/a.php; nothing is put between the two parts.
  std::string script_filename = std::move(storage.script_filename);
  script_filename.clear();
  script_filename.reserve(document_root.size() + script_name.size());
  script_filename += document_root;
  script_filename += script_name;
  vars.set_request_filename(script_filename);
  vars.set_fastcgi(script_name, path_info);

  Action::FastCgi f;
  f.params = std::move(storage.params);
  if (const ir::phase::FastCgiParam* bad = write_params(handler.params, vars, f.params)) {
    // Both texts go back into the storage before refusing, so that the next request finds their
    // capacity again.
    storage.params = std::move(f.params);
    storage.script_filename = std::move(script_filename);
    return refuse(fmt::format("value of FastCGI parameter \"{}\" holds a control byte", bad->name));
  }
  if (handler.pass_request_headers) {
    // Most configurations name no parameter "HTTP_...", and then no header's parameter is
    // looked for among the configured ones.
    const bool configured_http =
        std::any_of(handler.params.begin(), handler.params.end(),
                    [](const ir::phase::FastCgiParam& p) { return p.name.starts_with("HTTP_"); });
    append_http_params(f.params, ctx.request.headers, configured_http);
  }

  if (const auto* group = std::get_if<ir::phase::fastcgi_target::Upstream>(&handler.target)) {
    // Rendered after the script name and path info are set, so a hash key that uses them gets this
    // request's values.
    f.hash_key = hash_key_of(ctx.config, group->upstream, vars);
  }
  f.headers = std::move(headers);
  f.target = handler.target;
  f.script_filename = std::move(script_filename);
  f.client = ctx.client.ip();
  f.limits = location.limits;
  f.pass_request_body = handler.pass_request_body;
  f.hidden_headers = location.hidden_headers.get();
  return f;
}

}  // namespace

// Makes the header list in the order of the operations. Set and Add both append here, so two
// operations with the same name give two entries. Values are not checked; render_added_headers
// does that on the finished list.
HeaderList headers_of(std::span<const ir::phase::HeaderOp> ops, vars::VarContext& vars,
                      std::uint64_t start_unix_ms) {
  HeaderList out;
  if (ops.empty()) return out;
  // An Expires operation can give two headers, so the spare place covers one of them: three
  // operations with one such expiry make four headers without growing the list. More of them still
  // work, at the cost of a reallocation.
  out.reserve(ops.size() + 1);
  const auto start_secs = static_cast<std::int64_t>(
      std::min<std::uint64_t>(start_unix_ms / 1000, static_cast<std::uint64_t>(INT64_MAX_VALUE)));
  for (const ir::phase::HeaderOp& op : ops) {
    std::visit(overloaded{
                   [&](const ir::phase::header_op::Set& h) {
                     out.emplace_back(h.name, vars.render(h.value));
                   },
                   [&](const ir::phase::header_op::Add& h) {
                     out.emplace_back(h.name, vars.render(h.value));
                   },
                   [&](const ir::phase::header_op::Expires& h) {
                     namespace ex = ir::phase::expiry;
                     std::visit(
                         overloaded{
                             [](const ex::Off&) {},
                             [&](const ex::Epoch&) {
                               out.emplace_back("cache-control", "no-cache");
                               out.emplace_back("expires",
                                                httpdate::format(EXPIRES_EPOCH_UNIX_SECS));
                             },
                             [&](const ex::Max&) {
                               out.emplace_back("cache-control", std::string(EXPIRES_MAX_AGE));
                               out.emplace_back("expires", httpdate::format(EXPIRES_MAX_UNIX_SECS));
                             },
                             [&](const ex::Seconds& s) {
                               // The configured seconds are capped before the cast, since a larger
                               // value would turn negative. With a start of 5000999 ms and 3600
                               // seconds, the headers are max-age=3600 and the date for second
                               // 5000 + 3600 = 8600; a sum too large stays at the highest value.
                               const auto secs = static_cast<std::int64_t>(std::min<std::uint64_t>(
                                   s.secs, static_cast<std::uint64_t>(INT64_MAX_VALUE)));
                               std::string age = "max-age=";
                               append_decimal(age, secs);
                               out.emplace_back("cache-control", std::move(age));
                               out.emplace_back("expires",
                                                httpdate::format(saturating_add(start_secs, secs)));
                             },
                         },
                         h.expiry);
                   },
               },
               op);
  }
  return out;
}

BodyFilters filters_of(std::span<const ir::phase::BodyFilter> filters, vars::VarContext& vars) {
  BodyFilters out;
  out.configured = filters;
  // Only the first sub filter is ever applied; its texts are rendered only when they hold
  // variables, so a literal filter costs nothing per request.
  for (const auto& filter : filters) {
    const auto* sub = std::get_if<ir::phase::body_filter::Sub>(&filter);
    if (sub == nullptr) continue;
    // A text left unset tells whoever reads the filter to use the configured literal. One that
    // renders empty is still set, so the two cases stay apart.
    if (!sub->pattern.as_literal()) out.sub_pattern = vars.render(sub->pattern);
    if (!sub->replacement.as_literal()) out.sub_replacement = vars.render(sub->replacement);
    break;
  }
  return out;
}

// The fixed text that the location was matched by. A regex has none, so "/" stands in for it;
// callers for which that would be wrong test for a regex themselves.
std::string_view match_text(const ir::Location& location) noexcept {
  namespace pm = ir::matcher::path_match;
  return std::visit(overloaded{
                        [](const pm::Exact& m) -> std::string_view { return m.text; },
                        [](const pm::PrefixStop& m) -> std::string_view { return m.text; },
                        [](const pm::Prefix& m) -> std::string_view { return m.text; },
                        [](const pm::Regex&) -> std::string_view { return "/"; },
                    },
                    location.kind.kind);
}

// The variant for callers without a buffer to reuse. A resolve error is passed on by the macro,
// and the partly written text is dropped.
Expected<std::string, static_path::ResolveError> resolve_for(const ir::Location& location,
                                                             std::string_view root, bool alias,
                                                             std::string_view uri) {
  std::string out;
  KIV_TRY(resolve_for_into(out, location, root, alias, uri));
  return out;
}

Expected<void, static_path::ResolveError> resolve_for_into(std::string& out,
                                                           const ir::Location& location,
                                                           std::string_view root, bool alias,
                                                           std::string_view uri) {
  const bool regex = std::holds_alternative<ir::matcher::path_match::Regex>(location.kind.kind);
  // A regex has no fixed prefix to replace, so the rendered alias is taken as the whole path and
  // the URI is not added: an alias that renders to /data/a.png gives just that file.
  if (alias && regex) {
    out.assign(root);
    return {};
  }
  return static_path::resolve_into(out, root, alias, match_text(location), uri);
}

// Percent-encodes a decoded path and leaves the slash alone, so /a b?c becomes /a%20b%3Fc and the
// question mark stays part of the path. The percent sign is encoded too, so text that is already
// encoded would be encoded twice: %20 would become %2520.
std::string escape_uri(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  const auto escaped = [](unsigned char b) {
    if (b < 0x20 || b >= 0x7F) return true;
    switch (b) {
      case ' ':
      case '"':
      case '#':
      case '%':
      case '<':
      case '>':
      case '?':
      case '\\':
      case '^':
      case '`':
      case '{':
      case '|':
      case '}':
        return true;
      default:
        return false;
    }
  };
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    // A plain char may be negative; without the cast, the range test and the index into HEX would
    // go wrong for bytes from 0x80 up.
    const auto b = static_cast<unsigned char>(c);
    if (escaped(b)) {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

std::string ensure_trailing_slash(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('/')) out += '/';
  return out;
}

// Chooses between the target as received and one rebuilt from the current URI. The received form
// is used whenever nothing has changed it, because rebuilding could alter its encoding.
std::string proxy_request_target(const Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                                 const ir::Location& location, const ch::Proxy& proxy) {
  const RequestView& request = ctx.request;
  // A later pass or an internal request no longer matches the URI the client sent, so it counts as
  // rewritten even when no rewrite rule ran.
  const bool rewritten = vars.uri_rewritten() || depth > 0 || request.internal;
  const bool dynamic = std::holds_alternative<ir::phase::proxy_target::Dynamic>(proxy.target);
  // With a dynamic host, the rendered URI is the complete target: no match text is cut, nothing is
  // escaped and the request's arguments are not added.
  if (dynamic && proxy.uri) return vars.render(*proxy.uri);
  if (!proxy.uri && !rewritten) return std::string(request.request_uri);

  std::string path;
  // If the location's prefix no longer fits the current URI, there is nothing to replace, so the
  // current URI is used whole and the URI part is ignored.
  if (proxy.uri && vars.location_prefix_valid()) {
    path = vars.render(*proxy.uri);
    if (!std::holds_alternative<ir::matcher::path_match::Regex>(location.kind.kind)) {
      // The URI part takes the place of the location's match text in the current URI.
      const std::size_t cut = match_text(location).size();
      const std::string_view current = vars.uri();
      // For location /api/ with URI part /v1/, the cut is 5 and /api/users becomes /v1/users. The
      // size test keeps substr from throwing, and the boundary test keeps a multi-byte character
      // from being split; if either fails, the URI part stands alone.
      if (current.size() >= cut && on_char_boundary(current, cut)) path += current.substr(cut);
    }
  } else {
    path = vars.uri();
  }

  // Without a question mark, find gives npos and substr takes the whole text.
  const std::string_view received_path =
      request.request_uri.substr(0, request.request_uri.find('?'));
  // Escaping is skipped only when the client's own path had no percent sign and nothing rewrote
  // it, so the path goes on in the form it came in. Arguments are added below as they stand,
  // without escaping.
  const bool escape = rewritten || received_path.find('%') != std::string_view::npos;
  std::string target = escape ? escape_uri(path) : std::move(path);
  if (!vars.args().empty()) {
    target += '?';
    target += vars.args();
  }
  return target;
}

std::string cache_key(const ir::CacheConfig& cache, vars::VarContext& vars, std::string_view scheme,
                      std::string_view host_text, std::string_view request_uri) {
  // A key with a variable is used even when it renders empty; the default is only for a key that
  // was not given.
  if (!template_empty(cache.key)) return vars.render(cache.key);
  std::string key;
  key.reserve(scheme.size() + host_text.size() + request_uri.size());
  // The parts are joined without a separator: https, group 3 and /a?x=1 give https3/a?x=1. The
  // arguments are part of the key, so each different query string is cached apart.
  key += scheme;
  key += host_text;
  key += request_uri;
  return key;
}

bool is_safe_header_value(std::string_view value) noexcept {
  return vars::is_header_value_text(value);
}

// Checks values, not names. The pointer leads into the list and is good only until the list
// changes or goes away.
const Header* first_unsafe_header(const HeaderList& headers) noexcept {
  for (const Header& h : headers) {
    if (!is_safe_header_value(h.second)) return &h;
  }
  return nullptr;
}

Action file_answer(const ir::Location& location, vars::VarContext& vars,
                   std::uint64_t start_unix_ms, std::string path) {
  HeaderList headers;
  if (auto refused = render_added_headers(location, vars, start_unix_ms, headers)) {
    return std::move(*refused);
  }
  // Every member named, so that the shared type tables are copied once, from the location,
  // and never from the defaults: each copy is an atomic count that all serving threads share.
  return Action::File{.path = std::move(path),
                      .headers = std::move(headers),
                      .filters = filters_of(location.body_filters, vars),
                      .max_ranges = location.max_ranges,
                      .default_type = location.default_type.get(),
                      .types = location.types.get(),
                      .if_modified_since = location.if_modified_since};
}

Action directory_answer(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                        const ir::Location& location, const ch::Static& handler,
                        std::string_view root, std::string dir, std::string_view uri_base,
                        std::string listing_uri) {
  for (const ir::Template& name : handler.index) {
    // Names are tried in the configured order: /docs/ and index.html give /docs/index.html, which
    // is resolved and looked up. A candidate that cannot be resolved or is not a file is passed
    // over, so one bad name does not hide the next.
    std::string candidate(uri_base);
    vars.render_into(name, candidate);
    const auto mapped = resolve_for(location, root, handler.alias, candidate);
    if (!mapped) continue;
    const Stat found = ctx.calls.stat(*mapped);
    if (found.is_file()) {
      // The index is not served here. Its URI goes through location matching again, so a script
      // index can reach a FastCGI location; this is why POST is let through to directories. The
      // raised depth counts the extra pass.
      vars.set_uri(candidate);
      return run_from_find_config(ctx, vars, depth + 1);
    }
  }
  // The directory exists but may not be listed, hence 403 rather than 404.
  if (!handler.autoindex) return error_status(ctx, vars, 403, depth, &location);
  Action::Autoindex listing;
  if (auto refused =
          render_added_headers(location, vars, ctx.request.start_unix_ms, listing.headers)) {
    return std::move(*refused);
  }
  listing.dir = std::move(dir);
  listing.uri = std::move(listing_uri);
  listing.filters = filters_of(location.body_filters, vars);
  return listing;
}

// The result is inverted from what one might expect: nullopt means success, with the headers in
// out, and a value is the refusal to return in place of the answer. Earlier contents of out are
// replaced, and after a refusal out still holds the bad header.
std::optional<Action> render_added_headers(const ir::Location& location, vars::VarContext& vars,
                                           std::uint64_t start_unix_ms, HeaderList& out) {
  out = headers_of(location.headers, vars, start_unix_ms);
  if (const Header* bad = first_unsafe_header(out)) {
    return refuse(fmt::format("value of response header \"{}\" holds a control byte", bad->first));
  }
  return std::nullopt;
}

// Answers 500 directly instead of through error_status, so no error page is looked up and none of
// the location's headers, which may hold the bad value, are added.
Action refuse(std::string reason) {
  Action::Respond r;
  r.status = 500;
  r.reason = std::move(reason);
  return r;
}

Action content(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
               const ir::Location& location) {
  if (std::holds_alternative<ch::NotFound>(location.content)) {
    return error_status(ctx, vars, 404, depth, &location);
  }

  if (const auto* handler = std::get_if<ch::Static>(&location.content)) {
    return static_content(ctx, vars, depth, location, *handler);
  }

  HeaderList headers;
  // Rendered once for the handlers below. The static handler has returned already, because it
  // renders its headers only after it knows what the path is.
  if (auto refused = render_added_headers(location, vars, ctx.request.start_unix_ms, headers)) {
    return std::move(*refused);
  }
  if (const auto* handler = std::get_if<ch::Proxy>(&location.content)) {
    return proxy_content(ctx, vars, depth, location, *handler, std::move(headers));
  }
  if (const auto* handler = std::get_if<ch::FastCgi>(&location.content)) {
    return fastcgi_content(ctx, vars, location, *handler, std::move(headers));
  }

  // The last kind left; std::get throws for any other, so a new handler kind needs its own branch
  // above this line.
  const auto& handler = std::get<ch::Return>(location.content);
  const bool no_text = !handler.body || template_empty(*handler.body);
  // A bare code, such as 404 with no text and no redirect target, goes to the location's error
  // page if one is listed. The depth test ends a chain of pages that return codes themselves: past
  // the limit, the code is answered as it is.
  if (handler.code >= 300 && no_text && !handler.location && depth <= MAX_REDIRECT_DEPTH &&
      error_page_lists(location.error_pages, handler.code)) {
    return error_status(ctx, vars, handler.code, depth + 1, &location);
  }
  Action::Respond r = located_respond(location, handler.code, std::move(headers),
                                      filters_of(location.body_filters, vars));
  if (handler.body) r.text = vars.render(*handler.body);
  if (handler.location) r.location = vars.render(*handler.location);
  return r;
}

}  // namespace kiv::engine::phases
