#pragma once

// What tests read of a built response: its headers in order, and the bytes of a complete body.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/http/message.hpp"

namespace kiv::proxy::test_support {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

inline HeaderPairs headers_of(const http::Response& response) {
  HeaderPairs out;
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const http::HeaderField f = response.headers.at(i);
    out.emplace_back(f.name, f.value);
  }
  return out;
}

// The bytes of a buffer body; empty for any other.
inline std::string body_of(const http::Response& response) {
  if (const auto* b = std::get_if<http::BufferBody>(&response.body)) return std::string(b->bytes());
  return {};
}

}  // namespace kiv::proxy::test_support
