// Query arguments and cookies come straight from clients: split the input into a name and a
// text at the first NUL and look the name up in the text both ways. Every value handed back
// must lie inside the text it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/ir/matcher.hpp"

namespace {

void check_inside(std::string_view outer, std::string_view inner) {
  if (inner.empty()) return;
  if (inner.data() < outer.data() || inner.data() + inner.size() > outer.data() + outer.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view name =
      cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? input : input.substr(cut + 1);
  if (auto v = kiv::ir::matcher::query_param_in(text, name)) check_inside(text, *v);
  if (auto v = kiv::ir::matcher::cookie_in(text, name)) check_inside(text, *v);
  return 0;
}
