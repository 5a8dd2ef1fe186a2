// Request heads: the parser must never read outside its input, and feeding the same bytes
// in two pieces (with the buffer moved in between) must give the same outcome as one piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kiv/http/request_head.hpp"

using kiv::http::RequestHeadParser;

namespace {

struct Outcome {
  RequestHeadParser::Status status;
  int kind = -1;
  std::size_t length = 0, fields = 0;
  std::string target;
};

Outcome outcome(const RequestHeadParser& p, RequestHeadParser::Status s) {
  Outcome o{};
  o.status = s;
  if (s == RequestHeadParser::Status::Error) o.kind = static_cast<int>(p.error().kind());
  if (s == RequestHeadParser::Status::Complete) {
    const auto& h = p.head();
    o.length = h.length;
    o.fields = h.fields.size();
    o.target = std::string(h.target);
    for (const auto& f : h.fields) {
      // Every view lies inside the head.
      if (f.name.empty()) std::abort();
      (void)std::string(f.value);
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  RequestHeadParser whole(4096);
  const Outcome a = outcome(whole, whole.parse(input));
  if (a.status == RequestHeadParser::Status::Complete && a.length > size) std::abort();

  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  RequestHeadParser pieces(4096);
  std::string first = input.substr(0, split);
  auto s = pieces.parse(first);
  if (s == RequestHeadParser::Status::Incomplete) {
    std::string moved = input;
    pieces.relocate(first.data(), moved.data());
    std::memset(first.data(), '#', first.size());
    s = pieces.parse(moved);
    const Outcome b = outcome(pieces, s);
    if (b.status != a.status || b.kind != a.kind || b.length != a.length || b.fields != a.fields ||
        b.target != a.target)
      std::abort();
  }
  return 0;
}
