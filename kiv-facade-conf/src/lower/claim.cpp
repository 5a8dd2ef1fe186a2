#include "kiv/facade_conf/lower/claim.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kiv::facade_conf::lower {

Claimed refuse_pending(const Directive& d, std::span<const std::string_view> names) {
  if (std::find(names.begin(), names.end(), d.name) == names.end()) return Claim::NotMine;
  return std::unexpected(LowerError::at(d, not_supported_yet(d.name)));
}

Expected<std::string_view, LowerError> one_argument(const Directive& d) {
  if (d.args.size() != 1) return std::unexpected(LowerError::arity(d, "1", d.args.size()));
  return d.args[0];
}

LowerError no_block(const Directive& d) {
  return LowerError::at(d,
                        lower_error_kind::Message{fmt::format("{} does not take a block", d.name)});
}

}  // namespace kiv::facade_conf::lower
