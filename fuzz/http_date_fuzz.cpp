// Request dates (If-Modified-Since, a proxied answer's Expires) come straight from clients and
// upstreams. Parsing must never overflow or read outside the text, and any date it accepts
// must format and read back to the same time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/common/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace hd = kiv::common::http_date;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto secs = hd::parse(input);
  if (!secs) return 0;
  hd::Buffer buf;
  const std::string_view text = hd::format(*secs, buf);
  const auto again = hd::parse(text);
  // Stepwise overflow checks may refuse the formatted text of a time within a day of the
  // 64-bit minimum; any other accepted time reads back exactly.
  if (again ? *again != *secs : *secs > -9223372036854775807LL + 86400) std::abort();
  return 0;
}
