// Upstream response heads: the parser, the framing decision and the body decoder must
// handle any bytes, and two-piece input must give the same head as one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kiv/http/response_head.hpp"

using kiv::http::ResponseHeadParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  ResponseHeadParser whole;
  const auto status = whole.parse(input);
  if (status == ResponseHeadParser::Status::Complete) {
    const auto& head = whole.head();
    if (head.length > size) std::abort();
    for (const bool head_request : {false, true}) {
      const auto framing = kiv::http::upstream_framing(head, head_request);
      if (!framing) continue;
      // A response that may carry another one after it has a body with a known end.
      if (framing->reusable && framing->framing == kiv::http::ResponseFraming::UntilClose)
        std::abort();
      kiv::http::UpstreamBodyDecoder body(*framing);
      std::string_view rest = std::string_view(input).substr(head.length);
      while (!rest.empty() && !body.done()) {
        auto step = body.decode(rest);
        if (!step || step->consumed == 0) break;
        if (step->consumed > rest.size()) std::abort();
        rest.remove_prefix(step->consumed);
      }
      (void)body.finish_at_eof();
    }
  }

  const std::size_t split = size == 0 ? 0 : data[size - 1] % (size + 1);
  ResponseHeadParser pieces;
  std::string first = input.substr(0, split);
  if (pieces.parse(first) == ResponseHeadParser::Status::Incomplete) {
    std::string moved = input;
    pieces.relocate(first.data(), moved.data());
    std::memset(first.data(), '#', first.size());
    const auto again = pieces.parse(moved);
    if (again != status) std::abort();
    if (again == ResponseHeadParser::Status::Complete &&
        (pieces.head().length != whole.head().length ||
         pieces.head().status != whole.head().status ||
         pieces.head().fields.size() != whole.head().fields.size()))
      std::abort();
  }
  return 0;
}
