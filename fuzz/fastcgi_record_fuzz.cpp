// FastCGI records as an application sends them: the decoder must stay inside its input, hand
// up content that is part of it, and cut the same records whether the bytes come whole or a
// few at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/proxy/fastcgi/record.hpp"

using kiv::proxy::fastcgi::record::Decoder;

namespace {

struct Result {
  std::vector<std::string> records;
  std::string end;  // the error that ended the input, or what its end means
};

Result run(std::string_view input, std::size_t piece) {
  Result result;
  std::string held;
  std::size_t fed = 0;
  for (;;) {
    auto next = Decoder::next(held);
    if (!next) {
      result.end = std::string(next.error().message());
      return result;
    }
    if (*next) {
      const auto& [record, size] = **next;
      if (size > held.size() || record.content.data() < held.data() ||
          record.content.data() + record.content.size() > held.data() + size) {
        std::abort();
      }
      result.records.push_back(std::to_string(record.type) + ":" + std::string(record.content));
      held.erase(0, size);
      continue;
    }
    if (fed == input.size()) {
      result.end = std::string(Decoder::at_end(held.size()).message());
      return result;
    }
    const std::size_t take = std::min(piece, input.size() - fed);
    held.append(input.substr(fed, take));
    fed += take;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Result whole = run(input, input.size() + 1);
  const Result pieces = run(input, 3);
  if (whole.records != pieces.records || whole.end != pieces.end) std::abort();
  return 0;
}
