#pragma once

// Request pieces for the tests of request handling.

#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/http/message.hpp"

namespace kiv::proxy::test_support {

// A request without a body, as the engine hands it over.
class NoBody final : public http::BodyReader {
 public:
  http::Task<kiv::Expected<std::string_view, http::BodyError>> read() override {
    co_return std::string_view();
  }
  std::optional<std::uint64_t> declared_length() const noexcept override { return 0; }
  bool at_end() const noexcept override { return true; }
  std::uint64_t bytes_read() const noexcept override { return 0; }
};

}  // namespace kiv::proxy::test_support
