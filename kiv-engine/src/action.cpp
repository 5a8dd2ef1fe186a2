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

Unwrapped unwrap(Action action) {
  Unwrapped out;
  out.redirect = redirect_policy(action);
  if (auto* d = std::get_if<Action::Delayed>(&action.kind)) {
    out.delay_ms = d->delay_ms;
    if (!d->inner) return out;  // nothing to run after the wait: the plain 500
    Action inner = std::move(*d->inner);
    action = std::move(inner);
  }
  if (auto* w = std::get_if<Action::WithStatus>(&action.kind)) {
    if (!w->inner) return out;
    out.status = w->status;
    Action inner = std::move(*w->inner);
    action = std::move(inner);
  }
  if (std::holds_alternative<Action::Delayed>(action.kind) ||
      std::holds_alternative<Action::WithStatus>(action.kind)) {
    out.status.reset();
    return out;
  }
  out.action = std::move(action);
  return out;
}

}  // namespace kiv::engine::phases
