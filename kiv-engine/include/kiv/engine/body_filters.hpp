#pragma once

// The body filters (gzip, sub_filter) that apply to one response.
//
// The configured filters stay where the configuration model keeps them: an action refers to
// its location's list instead of copying it, since a copied gzip filter would compile its
// `gzip_disable` expressions again for every request. Only what differs from request to
// request travels with the action: the sub_filter texts, when their templates hold variables.
// Request handling keeps the configuration model of the request's generation alive while it
// executes an action (its connection holds the runtime snapshot), which is what makes the
// reference safe.

#include <cstddef>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kiv/ir/phase.hpp"

namespace kiv::engine {

// A read-only view of the filters of one response and of the texts their sub filter uses for
// it. As cheap to pass as a span; it lives no longer than what it views.
class BodyFilterList {
 public:
  BodyFilterList() noexcept = default;

  // The configured filters as they stand: a sub filter whose templates hold a variable has no
  // texts and stays inactive.
  template <std::ranges::contiguous_range Range>
  requires std::ranges::sized_range<Range> &&
      std::is_same_v<std::ranges::range_value_t<Range>, ir::phase::BodyFilter>
      BodyFilterList(const Range& filters)
  noexcept  // NOLINT: implicit, like a span
      : configured_(std::ranges::data(filters), std::ranges::size(filters)) {}

  // The configured filters with their sub filter's texts rendered for the request; a text
  // that is absent is read from its template, which must then be literal.
  BodyFilterList(std::span<const ir::phase::BodyFilter> configured,
                 std::optional<std::string_view> sub_pattern,
                 std::optional<std::string_view> sub_replacement) noexcept
      : configured_(configured), sub_pattern_(sub_pattern), sub_replacement_(sub_replacement) {}

  // The first filter of each kind; null when there is none.
  const ir::phase::body_filter::Gzip* gzip() const noexcept;
  const ir::phase::body_filter::Sub* sub() const noexcept;

  // The text the sub filter finds and the text it puts in its place for this response;
  // nothing without a sub filter, or when the text is neither rendered nor literal.
  std::optional<std::string_view> sub_pattern() const noexcept;
  std::optional<std::string_view> sub_replacement() const noexcept;

  std::span<const ir::phase::BodyFilter> configured() const noexcept { return configured_; }
  bool empty() const noexcept { return configured_.empty(); }

 private:
  std::span<const ir::phase::BodyFilter> configured_;
  std::optional<std::string_view> sub_pattern_;
  std::optional<std::string_view> sub_replacement_;
};

// The body filters an action carries: its location's list, viewed in the model, and the sub
// filter's texts when they had to be rendered for the request.
struct BodyFilters {
  std::span<const ir::phase::BodyFilter> configured;
  // Present only when the template holds a variable; a literal template is read in place.
  std::optional<std::string> sub_pattern;
  std::optional<std::string> sub_replacement;

  BodyFilterList list() const noexcept {
    return BodyFilterList(configured, sub_pattern, sub_replacement);
  }
  operator BodyFilterList() const noexcept { return list(); }  // NOLINT: a view of itself
  bool empty() const noexcept { return configured.empty(); }
};

}  // namespace kiv::engine
