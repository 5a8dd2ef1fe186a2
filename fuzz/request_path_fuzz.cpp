// Request paths come straight from clients. A normalized path must be a clean absolute path:
// it begins with "/", has no empty, "." or ".." segment, holds no zero byte and is UTF-8; and
// normalizing it again changes nothing unless it holds a "%" (a decoded "%25").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/common/text.hpp"
#include "kiv/engine/uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto out = kiv::engine::uri::normalize_request_path(input);
  if (!out) return 0;
  const std::string& p = *out;
  if (p.empty() || p.front() != '/') std::abort();
  if (p.find('\0') != std::string::npos || !kiv::common::is_valid_utf8(p)) std::abort();
  if (p.find("//") != std::string::npos) std::abort();
  const std::string framed = p.back() == '/' ? p : p + "/";
  if (framed.find("/./") != std::string::npos || framed.find("/../") != std::string::npos) {
    std::abort();
  }
  if (p.find('%') == std::string::npos && kiv::engine::uri::normalize_request_path(p) != p) {
    std::abort();
  }
  return 0;
}
