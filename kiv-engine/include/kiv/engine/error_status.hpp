#pragma once

// Error statuses and `error_page`. Every status the engine answers because something failed or
// was refused (403 from the access rules, 404 for a missing file or location, 405, 500, 503
// from a rate limit, a `try_files` "=code", a `return` without text) goes through
// `error_status`, which decides whether an error page applies: an internal redirect to a URI
// or a named location (a fresh location pass over the same request, whose answer keeps the
// error status or takes the entry's "=code"), an external redirect, or the plain status.
//
// An error page is used at most once per engine pass (`Ctx::error_page_used`), so a missing
// error page answers plainly instead of looping; internal redirects count against the same
// depth limit as every other re-entry of the location pass.

#include <cstdint>
#include <span>

#include "kiv/engine/action.hpp"
#include "kiv/engine/ctx.hpp"
#include "kiv/engine/vars.hpp"
#include "kiv/ir/location.hpp"

namespace kiv::engine::phases {

// The answer for `status` at `depth`. `location` is the current location, null only for the
// 404 of a URI that no location matches; its `error_page` list is searched (the server's
// otherwise) and it presents the plain answer.
Action error_status(Ctx& ctx, vars::VarContext& vars, std::uint16_t status, std::uint32_t depth,
                    const ir::Location* location);

// `action` whose response takes `status` in place of its own.
Action with_status(Action action, std::uint16_t status);

// Whether some entry of `pages` lists `status`.
bool error_page_lists(std::span<const ir::ErrorPage> pages, std::uint16_t status) noexcept;

}  // namespace kiv::engine::phases
