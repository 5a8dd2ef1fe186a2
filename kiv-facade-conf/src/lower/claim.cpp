#include "kiv/facade_conf/lower/claim.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::facade_conf::lower {

Expected<std::string_view, LowerError> one_argument(const Directive& d) {
  if (d.args.size() != 1) return std::unexpected(LowerError::arity(d, "1", d.args.size()));
  return d.args[0];
}

LowerError no_block(const Directive& d) {
  return LowerError::at(d,
                        lower_error_kind::Message{fmt::format("{} does not take a block", d.name)});
}

}  // namespace kiv::facade_conf::lower
