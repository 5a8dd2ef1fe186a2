#pragma once

// A serving thread's spare buffers of one kind, kept while its connections do not need them,
// so that the next connection that does takes one rather than allocating: a bounded list per
// thread and kind. A kind is a tag with the buffer's type and the most kept:
//
//   struct Kind { using Buffer = ...; static constexpr std::size_t MAX = ...; };

#include <cstddef>
#include <utility>
#include <vector>

namespace kiv::http::detail {

template <class Kind>
std::vector<typename Kind::Buffer>& kept() {
  thread_local std::vector<typename Kind::Buffer> list;
  return list;
}

// A kept buffer, or make() when none is.
template <class Kind, class Make>
typename Kind::Buffer take_kept(Make make) {
  auto& list = kept<Kind>();
  if (list.empty()) return make();
  typename Kind::Buffer buffer = std::move(list.back());
  list.pop_back();
  return buffer;
}

// Keeps `buffer` (moved from) while fewer than Kind::MAX are kept; otherwise, or when the list
// cannot grow, it stays with the caller, to be freed.
template <class Kind>
void keep(typename Kind::Buffer& buffer) noexcept {
  auto& list = kept<Kind>();
  if (list.size() >= Kind::MAX) return;
  try {
    list.push_back(std::move(buffer));
  } catch (...) {
    // Out of memory for the list itself.
  }
}

}  // namespace kiv::http::detail
