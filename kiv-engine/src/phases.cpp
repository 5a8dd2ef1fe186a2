#include "kiv/engine/phases.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/engine/access.hpp"
#include "kiv/engine/content.hpp"
#include "kiv/engine/error_status.hpp"
#include "kiv/engine/realip.hpp"
#include "kiv/engine/rewrite.hpp"
#include "kiv/engine/router.hpp"

namespace kiv::engine::phases {

namespace {

namespace ao = ir::phase::access_op;

// The parameter name of a header field's name: each lower-case letter in upper case and each
// "-" as "_", eight bytes at a time for the longer names (User-Agent, Accept-Language), where a
// byte at a time costs more than the rest of the parameter.
constexpr std::uint64_t ONES = 0x0101010101010101;
constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7F;

constexpr std::uint64_t param_name_word(std::uint64_t w) noexcept {
  // Per byte, without carries between bytes: the low seven bits at least 'a', above 'z', and
  // the byte itself below 0x80.
  const std::uint64_t low = w & LOWS;
  const std::uint64_t from_a = low + ONES * (0x80 - 'a');
  const std::uint64_t past_z = low + ONES * (0x80 - 'z' - 1);
  const std::uint64_t lower = from_a & ~past_z & ~w & ~LOWS;
  w ^= lower >> 2;  // the case bit, 0x20
  const std::uint64_t x = w ^ (ONES * '-');
  const std::uint64_t dash = ~(((x & LOWS) + LOWS) | x | LOWS);
  return w ^ ((dash >> 7) * ('-' ^ '_'));
}

constexpr char param_name_byte(char c) noexcept {
  return c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
}

void write_param_name(char* out, std::string_view name) noexcept {
  const std::size_t n = name.size();
  if (n < 8) {
    for (std::size_t k = 0; k < n; ++k) out[k] = param_name_byte(name[k]);
    return;
  }
  // The last word overlaps bytes already written, and writes them again as they were.
  const auto put = [&](std::size_t at) {
    std::uint64_t w;
    std::memcpy(&w, name.data() + at, sizeof w);
    w = param_name_word(w);
    std::memcpy(out + at, &w, sizeof w);
  };
  for (std::size_t at = 0; at + 8 < n; at += 8) put(at);
  put(n - 8);
}
namespace ch = ir::phase::content_handler;
namespace outcome = rewrite::outcome;

bool template_empty(const ir::Template& tmpl) noexcept {
  const auto literal = tmpl.as_literal();
  return literal && literal->empty();
}

// The first exact name of a server ($server_name); empty when it has none.
std::string_view first_exact_name(const ir::Server& server) noexcept {
  for (const ir::ServerName& name : server.names) {
    if (const auto* exact = std::get_if<ir::server_name::Exact>(&name)) return exact->name;
  }
  return {};
}

const ir::LimitReqZone* find_zone(const ir::IrConfig& config, std::string_view name) noexcept {
  for (const ir::LimitReqZone& zone : config.limit_req_zones) {
    if (zone.name == name) return &zone;
  }
  return nullptr;
}

const ir::phase::pre_content_op::TryFiles* first_try_files(const ir::Location& location) noexcept {
  for (const auto& op : location.pre_content) {
    if (const auto* t = std::get_if<ir::phase::pre_content_op::TryFiles>(&op)) return t;
  }
  return nullptr;
}

bool static_alias(const ir::Location& location) noexcept {
  const auto* handler = std::get_if<ch::Static>(&location.content);
  return handler != nullptr && handler->alias;
}

// A request header's first value when it is visible text.
std::optional<std::string_view> visible_header(const HeaderMap& headers, std::string_view name) {
  auto value = headers.find(name);
  if (value && !vars::is_visible_text(*value)) value.reset();
  return value;
}

// What a `try_files` item found at `path` answers, asked once more: a directory is served by
// its index files or its listing, a file as the file.
Action serve_found(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth,
                   const ir::Location& location, std::string path,
                   std::string_view uri_before_rewrites) {
  const Stat stat = ctx.calls.stat(path);
  const auto* handler = std::get_if<ch::Static>(&location.content);
  if (stat.is_dir() && handler == nullptr) {
    return error_status(ctx, vars, 403, depth, &location);
  }
  // Anything but a file or a directory now (the path vanished, or the file system could not
  // answer) is answered like the static handler answers it: the serving side may only be
  // handed a path whose last stat answered File.
  switch (stat.tag()) {
    case Stat::Tag::File:
      break;
    case Stat::Tag::Directory:
      break;
    case Stat::Tag::NotFound:
      return error_status(ctx, vars, 404, depth, &location);
    case Stat::Tag::Forbidden:
      return error_status(ctx, vars, 403, depth, &location);
    case Stat::Tag::Unavailable:
      return error_status(ctx, vars, stat.status(), depth, &location);
  }

  if (stat.is_file()) {
    return file_answer(location, vars, ctx.request.start_unix_ms, std::move(path));
  }
  // A directory under a static location: its index files are tried from the URI the
  // location was chosen for, and mapped as the content phase maps them (with the alias, when
  // the location has one); a listing's links are relative to its URI, which must name the
  // directory.
  const std::string root = vars.render(handler->root);
  const std::string base = ensure_trailing_slash(uri_before_rewrites);
  std::string listing_uri = ensure_trailing_slash(vars.uri());
  return directory_answer(ctx, vars, depth, location, *handler, root, std::move(path), base,
                          std::move(listing_uri));
}

}  // namespace

std::optional<std::string_view> basic_auth_file(std::span<const ir::phase::AccessOp> ops) noexcept {
  for (const auto& op : ops) {
    const auto* auth = std::get_if<ao::AuthBasic>(&op);
    if (auth != nullptr && !auth->user_file.empty()) return auth->user_file;
  }
  return std::nullopt;
}

std::optional<std::string> basic_auth_realm(std::span<const ir::phase::AccessOp> ops,
                                            vars::VarContext& vars) {
  for (const auto& op : ops) {
    const auto* auth = std::get_if<ao::AuthBasic>(&op);
    if (auth != nullptr && !template_empty(auth->realm)) return vars.render(auth->realm);
  }
  return std::nullopt;
}

std::optional<std::string> auth_request_uri(std::span<const ir::phase::AccessOp> ops,
                                            vars::VarContext& vars) {
  for (const auto& op : ops) {
    if (const auto* request = std::get_if<ao::AuthRequest>(&op)) return vars.render(request->uri);
  }
  return std::nullopt;
}

void append_http_params(FastCgiParams& params, const HeaderMap& headers, bool configured_http) {
  // The parameters written so far are the configured ones.
  const std::size_t configured_bytes = params.stream().size();
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers[i].name;
    if (name.find('_') != std::string_view::npos) continue;
    // Each name once, where it first appears.
    bool seen = false;
    for (std::size_t j = 0; j < i && !seen; ++j) seen = common::iequals(headers[j].name, name);
    if (seen) continue;

    params.start(5 + name.size(), [name](char* out) noexcept {
      std::memcpy(out, "HTTP_", 5);
      write_param_name(out + 5, name);
    });
    if (configured_http) {
      // The stream may have moved as it grew: the configured part is read from it afresh.
      const std::string_view param = params.name();
      FastCgiParams::Reader read(params.stream().substr(0, configured_bytes));
      bool configured_already = false;
      while (const auto pair = read.next()) {
        if (pair->name == param) {
          configured_already = true;
          break;
        }
      }
      if (configured_already) {
        params.cancel();
        continue;
      }
    }

    // This field first, then the later ones of the same name.
    std::string& value_out = params.value_out();
    bool first = true;
    for (std::size_t j = i; j < headers.size(); ++j) {
      const HeaderField field = headers[j];
      if ((j != i && !common::iequals(field.name, name)) || !vars::is_visible_text(field.value)) {
        continue;
      }
      if (!first) value_out += ", ";
      value_out += field.value;
      first = false;
    }
    params.finish();
  }
}

void append_http_params(FastCgiParams& params, const HeaderMap& headers) {
  bool configured_http = false;
  FastCgiParams::Reader read = params.reader();
  while (const auto pair = read.next()) {
    if (pair->name.starts_with("HTTP_")) {
      configured_http = true;
      break;
    }
  }
  append_http_params(params, headers, configured_http);
}

void reclaim(Pass& pass, Action& action) noexcept {
  Action* core = unwrap_in_place(action).action;
  if (core == nullptr) return;
  if (auto* p = std::get_if<Action::Proxy>(&core->kind)) {
    pass.proxy_edits = std::move(p->header_edits);
    return;
  }
  if (auto* file = std::get_if<Action::File>(&core->kind)) {
    pass.file_path = std::move(file->path);
    return;
  }
  auto* f = std::get_if<Action::FastCgi>(&core->kind);
  if (f == nullptr) return;
  pass.fastcgi.params = std::move(f->params);
  if (f->script_filename) pass.fastcgi.script_filename = std::move(*f->script_filename);
}

TryFilesOutcome try_files(Ctx& ctx, vars::VarContext& vars,
                          const ir::phase::pre_content_op::TryFiles& op,
                          const ir::Location& location) {
  const ir::Template* root = nullptr;
  bool alias = false;
  if (const auto* handler = std::get_if<ch::Static>(&location.content)) {
    root = &handler->root;
    alias = handler->alias;
  } else if (const auto* handler = std::get_if<ch::FastCgi>(&location.content)) {
    root = &handler->root;
    alias = handler->alias;
  }

  if (root != nullptr) {
    const std::string rendered_root = vars.render(*root);
    for (const ir::Template& item : op.files) {
      const std::string rendered = vars.render(item);
      auto mapped = resolve_for(location, rendered_root, alias, rendered);
      if (!mapped) continue;
      const Stat stat = ctx.calls.stat(*mapped);
      if (stat.unavailable()) return try_files_outcome::Status{stat.status()};
      const bool found = rendered.ends_with('/') ? stat.is_dir() : stat.is_file();
      if (found) return try_files_outcome::Path{std::move(*mapped)};
    }
  }

  namespace fb = ir::phase::try_files_fallback;
  if (const auto* code = std::get_if<fb::Code>(&op.fallback)) {
    return try_files_outcome::Status{code->code};
  }
  if (const auto* named = std::get_if<fb::Named>(&op.fallback)) {
    return try_files_outcome::Named{named->name};
  }
  return try_files_outcome::Uri{vars.render(std::get<fb::Uri>(op.fallback).uri)};
}

Action run_from_find_config(Ctx& ctx, vars::VarContext& vars, std::uint32_t depth) {
  if (depth > MAX_REDIRECT_DEPTH) return respond(500, {});
  const ir::Server* server = ctx.server();
  if (server == nullptr) return respond(500, {});

  bool internal = ctx.request.internal;
  if (depth > 0) {
    internal = true;
    vars.set_location_prefix_valid(true);
  }

  // Location choice: a pending named location is consumed whether or not it exists.
  std::optional<ir::LocationId> id;
  if (const auto name = vars.take_pending_named()) {
    id = router::select_named(server->named_locations, *name);
    if (!id) return respond(500, {});
  } else {
    const router::HeaderFacts facts(ctx.request.method, ctx.request.headers, vars.args());
    id = router::select_location_matching(*server, vars.uri(), internal, facts);
    if (!id) return error_status(ctx, vars, 404, depth, nullptr);
  }
  const ir::Location* location = router::find_location(*server, *id);
  if (location == nullptr) return respond(500, {});
  // The groups of an expression location's match are the captures its directives read: $1
  // in `proxy_pass`, in an `alias` (which names the whole file there), in `fastcgi_param`.
  if (const auto* regex = std::get_if<ir::matcher::path_match::Regex>(&location->kind.kind)) {
    // An expression without groups (`\.php$`, the usual FastCGI location) leaves $1 to $9
    // empty, as no captures at all do: its match, which chose the location just now, is not
    // run a second time only to record the whole match that no variable reads.
    if (regex->pattern.capture_count() == 0) {
      vars.clear_captures();
    } else {
      vars.capture(regex->pattern, vars.uri());
    }
  }

  // Index files found through `try_files` are tried from the URI the location was chosen
  // for, before its own rewrites.
  const auto* try_files_op = first_try_files(*location);
  std::string uri_before_rewrites;
  if (try_files_op != nullptr) uri_before_rewrites = vars.uri();

  if (!location->rewrite.empty()) {
    // Whether this run changed the URI decides whether the location's prefix may still be
    // cut from it. The URI-rewritten flag cannot tell: it stays set from any earlier rewrite
    // or internal redirect of the pass.
    const std::string before(vars.uri());
    rewrite::RewriteOutcome result = rewrite::run(location->rewrite, vars, ctx.calls);
    if (std::holds_alternative<outcome::Break>(result)) {
      if (vars.uri() != before) {
        vars.set_location_prefix_valid(false);
        // An alias can only map URIs under the location's prefix.
        if (static_alias(*location)) {
          return error_status(ctx, vars, 500, depth, location);
        }
      }
    } else if (std::holds_alternative<outcome::Last>(result)) {
      return run_from_find_config(ctx, vars, depth + 1);
    } else if (auto* ret = std::get_if<outcome::Return>(&result)) {
      const bool no_text = !ret->text || ret->text->empty();
      // The list searched is the one error handling searches: the location's own `error_page`
      // entries when it has any, else those it inherited.
      if (ret->code >= 300 && no_text && !ret->location && depth <= MAX_REDIRECT_DEPTH &&
          error_page_lists(location->error_pages, ret->code)) {
        return error_status(ctx, vars, ret->code, depth + 1, location);
      }
      Action::Respond r;
      r.status = ret->code;
      r.text = std::move(ret->text);
      r.location = std::move(ret->location);
      if (auto refused =
              render_added_headers(*location, vars, ctx.request.start_unix_ms, r.headers)) {
        return std::move(*refused);
      }
      r.filters = filters_of(location->body_filters, vars);
      r.default_type = location->default_type.get();
      r.types = location->types.get();
      r.redirect = location->redirect;
      return r;
    }
  }

  for (const auto& op : location->pre_access) {
    const auto* limit = std::get_if<ir::phase::pre_access_op::LimitReq>(&op);
    if (limit == nullptr) continue;
    const ir::LimitReqZone* zone = find_zone(ctx.config, limit->zone);
    std::string key;
    if (zone != nullptr) key = vars.render(zone->key);
    const LimitVerdict verdict = ctx.calls.check(limit->zone, key, limit->burst, limit->nodelay);
    if (verdict.code == LimitVerdict::Code::Delay) {
      ctx.max_delay_ms = std::max(ctx.max_delay_ms, verdict.delay_ms);
    } else if (verdict.code == LimitVerdict::Code::Reject) {
      return error_status(ctx, vars, 503, depth, location);
    }
  }

  CredentialCheck credentials = CredentialCheck::NotChecked;
  if (const auto user_file = basic_auth_file(location->access)) {
    const auto authorization = visible_header(ctx.request.headers, "authorization");
    credentials = ctx.calls.verify(*user_file, authorization);
  }

  if (const auto uri = auth_request_uri(location->access, vars)) {
    const std::uint16_t status = ctx.calls.auth_request(*uri, ctx.request.headers);
    if (status < 200 || status > 299) {
      const std::uint16_t refused = status == 401 || status == 403 ? status : 500;
      return error_status(ctx, vars, refused, depth, location);
    }
  }

  switch (access::evaluate(location->access, ctx.client.ip(), credentials)) {
    case access::Decision::Allow:
      break;
    case access::Decision::Deny:
      return error_status(ctx, vars, 403, depth, location);
    case access::Decision::AuthRequired: {
      const auto realm = basic_auth_realm(location->access, vars);
      std::string challenge =
          fmt::format("Basic realm=\"{}\"", realm ? std::string_view(*realm) : DEFAULT_REALM);
      if (!is_safe_header_value(challenge)) {
        return refuse("value of response header \"www-authenticate\" holds a control byte");
      }
      Action::Respond r;
      r.status = 401;
      r.headers.emplace_back("www-authenticate", std::move(challenge));
      r.default_type = location->default_type.get();
      r.types = location->types.get();
      r.redirect = location->redirect;
      return r;
    }
  }

  for (const auto& op : location->pre_content) {
    const auto* mirror = std::get_if<ir::phase::pre_content_op::Mirror>(&op);
    if (mirror == nullptr) continue;
    const std::string uri = vars.render(mirror->uri);
    if (uri.empty()) continue;
    ctx.calls.mirror(uri, ctx.request.headers);
  }

  if (try_files_op == nullptr) return content(ctx, vars, depth, *location);

  TryFilesOutcome tried = try_files(ctx, vars, *try_files_op, *location);
  if (auto* path = std::get_if<try_files_outcome::Path>(&tried)) {
    return serve_found(ctx, vars, depth, *location, std::move(path->path), uri_before_rewrites);
  }
  if (const auto* uri = std::get_if<try_files_outcome::Uri>(&tried)) {
    vars.set_uri(uri->uri);
    return run_from_find_config(ctx, vars, depth + 1);
  }
  if (const auto* named = std::get_if<try_files_outcome::Named>(&tried)) {
    vars.set_pending_named(named->name);
    return run_from_find_config(ctx, vars, depth + 1);
  }
  const auto code = std::get<try_files_outcome::Status>(tried).code;
  return error_status(ctx, vars, code, depth, location);
}

Action handle(Pass& pass, const ir::IrConfig& config, const RequestView& request, FileSystem& fs,
              Credentials& credentials, RateLimiter& limits, Subrequests& subrequests,
              std::size_t listener) {
  pass.ctx.reset();
  pass.calls.start(fs, credentials, limits, subrequests);
  const auto chosen = request.chosen_server ? *request.chosen_server
                                            : router::select_server(config, listener, request.host);
  if (!chosen) return respond(404, {});
  Ctx& ctx = pass.ctx.emplace(config, request, pass.calls);
  ctx.fastcgi = &pass.fastcgi;
  ctx.proxy_edits = &pass.proxy_edits;
  ctx.file_path = &pass.file_path;
  ctx.server_ref = *chosen;
  const ir::Server* server = ctx.server();
  if (server == nullptr) return respond(500, {});

  if (const auto& real_ip = config.globals.real_ip) {
    const auto value = visible_header(request.headers, real_ip->header);
    ctx.client = common::SocketAddr(realip::resolve(*real_ip, request.peer.ip(), value),
                                    request.peer.port());
  }

  const common::SocketAddr local = listener < config.listeners.size()
                                       ? config.listeners[listener].addr
                                       : common::SocketAddr(common::IpAddr::v4({0, 0, 0, 0}), 0);
  // A context kept from an earlier request starts over with its buffers as they have grown.
  if (pass.vars) {
    pass.vars->reset_for_pass(request, ctx.client, local, first_exact_name(*server), *config.vars,
                              config.maps);
  } else {
    pass.vars.emplace(
        vars::RequestState::for_pass(request, ctx.client, local, first_exact_name(*server)),
        *config.vars, config.maps);
  }
  vars::VarContext& vars = *pass.vars;
  vars.set_location_prefix_valid(true);

  if (!server->rewrite.empty()) {
    rewrite::RewriteOutcome result = rewrite::run(server->rewrite, vars, pass.calls);
    if (std::holds_alternative<outcome::Break>(result)) {
      // At the server level nothing rewrote the URI before this run.
      if (vars.uri_rewritten()) vars.set_location_prefix_valid(false);
    } else if (auto* ret = std::get_if<outcome::Return>(&result)) {
      return finish_respond(ret->code, std::move(ret->text), std::move(ret->location));
    }
  }

  Action action = run_from_find_config(ctx, vars, 0);
  if (ctx.max_delay_ms > 0) {
    return Action::Delayed{std::make_unique<Action>(std::move(action)), ctx.max_delay_ms};
  }
  return action;
}

}  // namespace kiv::engine::phases
