/*
 * Looks up a header by name, ignoring case, through a reader callback; the first match in index
 * order wins.
 */
#include "kiv/engine/request.hpp"

#include "kiv/common/text.hpp"

namespace kiv::engine::phases {

std::optional<std::string_view> HeaderMap::find(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < size_; ++i) {
    const HeaderField f = read_(data_, i);
    if (common::iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

}  // namespace kiv::engine::phases
