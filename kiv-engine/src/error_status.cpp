/*
 * Turns an error status into the action that answers it, using the error pages of the location or,
 * without one, of the server. An entry with a URI or a named target sends the request through
 * run_from_find_config again and wraps the result with the answering status, while a redirect
 * entry answers directly. The flag ctx.error_page_used keeps a context from going through a page
 * twice.
 */
#include "kiv/engine/error_status.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "kiv/engine/content.hpp"
#include "kiv/engine/phases.hpp"

namespace kiv::engine::phases {

namespace {

// The answer of `status` without an error page, presented by `location` when there is one.
Action plain(std::uint16_t status, const ir::Location* location, vars::VarContext& vars) {
  Action::Respond r;
  r.status = status;
  if (location != nullptr) {
    r.filters = filters_of(location->body_filters, vars);
    r.default_type = location->default_type.get();
    r.types = location->types.get();
    r.redirect = location->redirect;
  }
  return r;
}

// The first entry that lists the status wins. The pointer leads into the caller's pages and is
// good only as long as they are.
const ir::ErrorPage* entry_for(std::span<const ir::ErrorPage> pages, std::uint16_t status) {
  const auto it = std::ranges::find_if(pages, [&](const ir::ErrorPage& page) {
    return std::ranges::find(page.codes, status) != page.codes.end();
  });
  return it == pages.end() ? nullptr : &*it;
}

}  // namespace

bool error_page_lists(std::span<const ir::ErrorPage> pages, std::uint16_t status) noexcept {
  return entry_for(pages, status) != nullptr;
}

Action with_status(Action action, std::uint16_t status) {
  return Action::WithStatus{std::make_unique<Action>(std::move(action)), status};
}

Action error_status(Ctx& ctx, vars::VarContext& vars, std::uint16_t status, std::uint32_t depth,
                    const ir::Location* location) {
  const ir::Server* server = ctx.server();
  if (server == nullptr || ctx.error_page_used) return plain(status, location, vars);
  // The two lists are not merged: a location without an entry for the status gets the plain answer
  // even when the server has one.
  const std::span<const ir::ErrorPage> pages =
      location != nullptr ? location->error_pages : server->error_pages;
  const ir::ErrorPage* entry = entry_for(pages, status);
  if (entry == nullptr) return plain(status, location, vars);

  // Set before the rerun, so that an error raised inside it with this context gets the plain
  // answer.
  ctx.error_page_used = true;
  if (depth > MAX_REDIRECT_DEPTH) return respond(500, {});
  // A 404 whose entry gives 200 is answered as 200; without a status in the entry it stays 404.
  const std::uint16_t answer_status = entry->status.value_or(status);

  if (const auto* target = std::get_if<ir::error_page_target::Uri>(&entry->target)) {
    // The page's URI is taken as rendered: not normalized, a "?" stays part of it, and the
    // request's arguments are kept.
    vars.set_uri(vars.render(target->uri));
    Action inner = run_from_find_config(ctx, vars, depth + 1);
    return with_status(std::move(inner), answer_status);
  }
  if (const auto* target = std::get_if<ir::error_page_target::Named>(&entry->target)) {
    vars.set_pending_named(target->name);
    Action inner = run_from_find_config(ctx, vars, depth + 1);
    return with_status(std::move(inner), answer_status);
  }
  const auto& redirect = std::get<ir::error_page_target::Redirect>(entry->target);
  // The fallback here is 302, not the error's own status.
  return finish_respond(entry->status.value_or(302), std::nullopt, vars.render(redirect.url));
}

}  // namespace kiv::engine::phases
