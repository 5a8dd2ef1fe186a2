/*
 * Builds responses and peels the `Delayed` and `WithStatus` wrappers off an action, giving the
 * delay, the status and the core action separately. `unwrap` reads the redirect policy, lets
 * `unwrap_in_place` find the core, then moves it out.
 */
#include "kiv/engine/action.hpp"

namespace kiv::engine::phases {

Action respond(std::uint16_t status, HeaderList headers) {
  Action::Respond r;
  r.status = status;
  r.headers = std::move(headers);
  return r;
}

Action finish_respond(std::uint16_t status, std::optional<std::string> text,
                      std::optional<std::string> location) {
  Action::Respond r;
  r.status = status;
  r.text = std::move(text);
  r.location = std::move(location);
  return r;
}

ir::RedirectPolicy redirect_policy(const Action& action) noexcept {
  const Action* a = &action;
  // Wrappers never nest deeper than two, but a malformed chain must not loop or crash.
  while (a != nullptr) {
    if (const auto* r = std::get_if<Action::Respond>(&a->kind)) return r->redirect;
    if (const auto* d = std::get_if<Action::Delayed>(&a->kind)) {
      a = d->inner.get();
    } else if (const auto* w = std::get_if<Action::WithStatus>(&a->kind)) {
      a = w->inner.get();
    } else {
      break;
    }
  }
  return ir::RedirectPolicy{};
}

// The view points into `action`, which must outlive it.
UnwrappedView unwrap_in_place(Action& action) noexcept {
  UnwrappedView out;
  out.action = &action;
  if (auto* d = std::get_if<Action::Delayed>(&action.kind)) {
    out.delay_ms = d->delay_ms;
    out.action = d->inner.get();  // none to run after the wait: the plain 500
  }
  if (out.action != nullptr) {
    if (auto* w = std::get_if<Action::WithStatus>(&out.action->kind)) {
      out.status = w->status;
      out.action = w->inner.get();
    }
  }
  // Only `Delayed` around `WithStatus` is accepted, either one optional: a 200 ms delay around
  // status 404 gives 200, 404 and the inner action. The reverse order or a doubled wrapper gives
  // null and no status; a delay already read stays.
  if (out.action == nullptr || std::holds_alternative<Action::Delayed>(out.action->kind) ||
      std::holds_alternative<Action::WithStatus>(out.action->kind)) {
    out.action = nullptr;
    out.status.reset();
  }
  return out;
}

Unwrapped unwrap(Action action) {
  Unwrapped out;
  // Read before the move below takes the `Respond` contents; it is kept even when no core action
  // is found.
  out.redirect = redirect_policy(action);
  const UnwrappedView view = unwrap_in_place(action);
  out.delay_ms = view.delay_ms;
  if (view.action == nullptr) return out;
  out.status = view.status;
  Action inner = std::move(*view.action);
  out.action = std::move(inner);
  return out;
}

}  // namespace kiv::engine::phases
