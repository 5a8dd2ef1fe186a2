// Chunked bodies, both modes: decoding must stay inside the input, yield data that is a
// part of it, and give the same body and outcome whether the input comes whole or in pieces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kiv/http/chunked.hpp"

using kiv::http::ChunkedDecoder;

namespace {

struct Result {
  std::string body;
  bool done = false;
  int error = -1;
  std::size_t consumed = 0;
};

Result run(ChunkedDecoder::Mode mode, std::string_view in, std::size_t piece) {
  ChunkedDecoder d(mode);
  Result r;
  std::size_t offset = 0;
  while (offset < in.size() && !r.done) {
    std::string_view window = in.substr(offset, piece);
    while (!window.empty() && !r.done) {
      auto step = d.decode(window);
      if (!step) {
        r.error = static_cast<int>(step.error().kind());
        return r;
      }
      if (step->consumed > window.size()) std::abort();
      if (!step->data.empty() &&
          (step->data.data() < window.data() ||
           step->data.data() + step->data.size() > window.data() + window.size()))
        std::abort();
      r.body += step->data;
      r.consumed += step->consumed;
      r.done = step->done;
      offset += step->consumed;
      window.remove_prefix(step->consumed);
      if (step->consumed == 0) break;
    }
    if (!window.empty() && !r.done) std::abort();  // progress stalled
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto mode = data[0] & 1 ? ChunkedDecoder::Mode::Tolerant : ChunkedDecoder::Mode::Strict;
  const std::size_t piece = 1 + data[1] % 7;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  const Result whole = run(mode, in, in.size() + 1);
  const Result split = run(mode, in, piece);
  // Bytes consumed before an error depend on where the input was cut; all else must agree.
  if (whole.body != split.body || whole.done != split.done || whole.error != split.error ||
      (whole.error < 0 && whole.consumed != split.consumed))
    std::abort();
  return 0;
}
