// The internal pass an upstream answer asks for with "x-accel-redirect".

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await other coroutines and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "kiv/engine/action.hpp"
#include "kiv/engine/phases.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/real_fs.hpp"
#include "kiv/proxy/server/request_ctx.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/server/signature.hpp"
#include "kiv/proxy/server/static_file.hpp"

namespace kiv::proxy::server {
namespace {

using engine::phases::Action;

// The number of dots `segment` is made of, each "." or its escape "%2e" / "%2E"; 0 when it
// holds anything else.
int dots_only(std::string_view segment) noexcept {
  int dots = 0;
  while (!segment.empty()) {
    if (segment.front() == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
               (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      return 0;
    }
    ++dots;
  }
  return dots;
}

}  // namespace

// The engine takes such a path as it stands, so a dot segment would reach the file system (or
// an application's script name) unchanged.
bool unsafe_internal_path(std::string_view path) noexcept {
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const int dots = dots_only(path.substr(start, end - start));
    if (dots == 1 || dots == 2) return true;
    start = end + 1;
  }
  return false;
}

http::Task<void> ProxyServer::serve_internal(http::Request& request, RequestCtx& rc,
                                             std::string target, http::Response& out) {
  out.reset();
  const std::size_t question = target.find('?');
  const std::string_view path = std::string_view(target).substr(0, question);
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(target).substr(question + 1);

  engine::response::Presentation presentation = rc.presentation;
  presentation.default_type = "text/plain";
  presentation.types = {};
  presentation.path.reset();
  presentation.redirect = ir::RedirectPolicy{};
  if (unsafe_internal_path(path)) {
    build_status(500, presentation, out);
    co_return;
  }

  engine::phases::RequestView view = rc.view;
  view.path = path;
  view.args = query;
  view.request_uri = target;
  view.start_unix_ms = now_unix_ms();
  view.connection = 0;
  view.connection_requests = 0;
  view.request_length = 0;
  view.internal = true;

  // No subrequests in this pass: no nesting, and an `auth_request` answers 500.
  engine::phases::NoSubrequests no_subrequests;
  engine::phases::Pass pass;
  const ir::IrConfig& model = **routing_;
  std::optional<Action> action;
  action.emplace(engine::phases::handle(pass, model, view, fs_, *services_, *services_,
                                        no_subrequests, listener_));
  while (pass.calls.pending()) {
    co_await pass.calls.resolve();
    action.emplace(engine::phases::handle(pass, model, view, fs_, *services_, *services_,
                                          no_subrequests, listener_));
  }

  if (auto* respond = std::get_if<Action::Respond>(&action->kind)) {
    build(engine::response::respond(respond->status, std::move(respond->headers),
                                    std::move(respond->text), std::move(respond->location),
                                    presentation),
          out);
    co_return;
  }
  if (auto* file = std::get_if<Action::File>(&action->kind)) {
    // Served like any static file, streamed from the file, but as the whole file with 200:
    // no conditional request, no range, no compression.
    presentation.default_type = *file->default_type;
    presentation.types = *file->types;
    FileRequest facts;
    facts.file_regions = rc.connection->file_regions;
    facts.regions_read = rc.connection->regions_read();
    facts.head = request.head.is_head;
    std::optional<TakenFile> opened = take_opened(file->path);
    if (try_serve_static_file(*this, *file, opened, facts, presentation, rc.scope, out)) {
      co_return;
    }
    co_await serve_static_file(*this, *file, std::move(opened), facts, presentation, rc.scope, out);
    co_return;
  }
  build_status(500, presentation, out);
}

}  // namespace kiv::proxy::server
