/*
 * Finds the first configured filter of a kind and gives the search and replacement texts of the
 * sub filter, taking a text rendered for the request before the configuration's literal.
 */
#include "kiv/engine/body_filters.hpp"

#include <variant>

namespace kiv::engine {

namespace {

template <class Filter>
const Filter* first_of(std::span<const ir::phase::BodyFilter> filters) noexcept {
  for (const auto& filter : filters) {
    if (const auto* f = std::get_if<Filter>(&filter)) return f;
  }
  return nullptr;
}

}  // namespace

const ir::phase::body_filter::Gzip* BodyFilterList::gzip() const noexcept {
  return first_of<ir::phase::body_filter::Gzip>(configured_);
}

const ir::phase::body_filter::Sub* BodyFilterList::sub() const noexcept {
  return first_of<ir::phase::body_filter::Sub>(configured_);
}

std::optional<std::string_view> BodyFilterList::sub_pattern() const noexcept {
  const auto* filter = sub();
  if (filter == nullptr) return std::nullopt;
  // A stored text wins even when it is empty; as_literal gives a text only for a pattern without
  // variables.
  if (sub_pattern_) return sub_pattern_;
  return filter->pattern.as_literal();
}

std::optional<std::string_view> BodyFilterList::sub_replacement() const noexcept {
  const auto* filter = sub();
  if (filter == nullptr) return std::nullopt;
  if (sub_replacement_) return sub_replacement_;
  return filter->replacement.as_literal();
}

}  // namespace kiv::engine
