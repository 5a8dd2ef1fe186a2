#pragma once

// Tables keyed by text that are searched with a `std::string_view`: a request's header value,
// a configured name or a piece of a path is looked up without building a string each time.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kiv::common {

// Hashes every kind of text alike, so that a `std::string_view` finds the `std::string` key it
// equals.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

// A table from text to `V`, searched with any kind of text.
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace kiv::common
