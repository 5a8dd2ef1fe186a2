// Feeds arbitrary bytes to the configuration lexer, parser and lowering, and to the include
// wildcard matcher. The lexer must stay within the text and the parser within its nesting
// limit on any input, valid UTF-8 or not; lowering must report every error at a directive of
// the text (or at none) and never fail without an error.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/facade_conf/ast.hpp"
#include "kiv/facade_conf/include.hpp"
#include "kiv/facade_conf/lexer.hpp"
#include "kiv/facade_conf/lower/tree.hpp"
#include "kiv/resolver/system.hpp"

namespace {

using namespace kiv::facade_conf;

void check_spans(const std::vector<Directive>& list, std::size_t size, std::size_t depth) {
  if (depth > MAX_BLOCK_DEPTH) std::abort();
  for (const Directive& d : list) {
    if (d.span.start >= d.span.end || d.span.end > size) std::abort();
    if (d.block) check_spans(*d.block, size, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto tokens = lex(text)) {
    std::size_t last_end = 0;
    for (const Token& t : *tokens) {
      if (t.span.start < last_end || t.span.start >= t.span.end || t.span.end > size) {
        std::abort();
      }
      last_end = t.span.end;
    }
    if (auto tree = parse(std::move(*tokens))) {
      check_spans(*tree, size, 0);
      // Host names are answered from a table: the fuzzer never asks the system resolver.
      kiv::resolver::TableLookup lookup(
          {{"localhost", {kiv::common::SocketAddr(*kiv::common::IpAddr::parse("127.0.0.1"), 0)}}});
      auto lowered = lower::tree::lower_config(*tree, lookup);
      if (!lowered) {
        if (lowered.error().empty()) std::abort();
        for (const lower::LowerError& e : lowered.error()) {
          if (e.span.end > size || e.file != 0 || e.message().empty()) std::abort();
        }
      } else if (lowered->vars == nullptr) {
        std::abort();
      }
    }
  } else if (tokens.error().offset >= size) {
    std::abort();
  }

  // Split at the first NUL into a pattern and a name.
  const auto split = text.find('\0');
  if (split != std::string_view::npos) {
    const std::string_view pattern = text.substr(0, split);
    const std::string_view name = text.substr(split + 1);
    (void)glob_match(pattern, name);
    // A lone "*" matches everything, and every pattern matches its own text.
    if (!glob_match("*", name) || !glob_match(pattern, pattern)) std::abort();
  }
  return 0;
}
