/*
 * Reads the directives that define zones: request-limiting zones with a key, size and rate, and
 * cache zones with a path and size. Both functions take a leading argument, then options in any
 * order, and check after the loop that the required options were among them. They share
 * `zone_spec`, which cuts a name from its size and lets the caller pass the size reader, because
 * the two kinds accept different sizes.
 */
#include "kiv/facade_conf/lower/zones.hpp"

#include <string>
#include <utility>

#include "kiv/common/checked.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/lower/proxy.hpp"
#include "kiv/facade_conf/template.hpp"

namespace kiv::facade_conf::lower {
namespace {

namespace ek = lower_error_kind;

// The name and size of "NAME:SIZE" after zone= or keys_zone=; the name is everything before
// the first ":" and may be empty. `form` names the whole option for the error.
template <class ReadSize>
Expected<std::pair<std::string, std::uint64_t>, LowerError> zone_spec(const Directive& d,
                                                                      std::string_view rest,
                                                                      std::string_view form,
                                                                      ReadSize read_size) {
  // "one:10m" gives the name "one" and the size text "10m". A second colon would stay in the size
  // text, where `read_size` has to judge it.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(LowerError::invalid(d, std::string(rest), std::string(form)));
  }
  const std::string_view size_text = rest.substr(colon + 1);
  const std::optional<std::uint64_t> size = read_size(size_text);
  if (!size) return std::unexpected(LowerError::invalid(d, std::string(size_text), "zone size"));
  return std::pair{std::string(rest.substr(0, colon)), *size};
}

}  // namespace

namespace access {

std::optional<std::uint64_t> parse_size(std::string_view text) noexcept {
  // This refusal of "g" sizes applies to request-limiting zones only: `lower_cache_path` calls
  // `parse_size_bytes` directly.
  if (text.ends_with('g') || text.ends_with('G')) return std::nullopt;
  return parse_size_bytes(text);
}

// The result counts thousandths of a request per second: "10r/s" gives 10 * 1000 = 10000, and
// "30r/m" gives 30 * 1000 / 60 = 500. A rate without either unit is refused.
std::optional<std::uint64_t> kiv_engine_rate(std::string_view text) noexcept {
  std::uint64_t per_secs = 1;
  if (text.ends_with("r/m")) {
    per_secs = 60;
  } else if (!text.ends_with("r/s")) {
    return std::nullopt;
  }
  // Both accepted suffixes are three characters long, so one cut serves for either.
  text.remove_suffix(3);
  const auto count = parse_unsigned<std::uint64_t>(text);
  if (!count || *count == 0) return std::nullopt;
  const auto thousandths = common::checked_mul<std::uint64_t>(*count, 1000);
  if (!thousandths) return std::nullopt;
  // Dividing last keeps slow rates above zero: "1r/m" gives 1000 / 60 = 16, where dividing first
  // would give 0. The remainder is dropped.
  return *thousandths / per_secs;
}

Expected<ir::LimitReqZone, LowerError> lower_limit_req_zone(const Directive& d,
                                                            ir::VarTable& vars) {
  if (d.block) return std::unexpected(no_block(d));
  const auto& args = d.args;
  // The key, a zone and a rate make three, but the number alone does not prove that both options
  // are there: two zone= options and no rate would pass. The flags below settle that.
  if (args.size() < 3) return std::unexpected(LowerError::arity(d, "at least 3", args.size()));

  ir::LimitReqZone zone;
  auto key = parse_template(args[0], vars);
  if (!key) return std::unexpected(LowerError::invalid(d, key.error().message(), "template"));
  zone.key = std::move(*key);

  bool has_zone = false;
  bool has_rate = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A repeated option replaces the earlier value, here as well as for the rate.
    if (arg.starts_with("zone=")) {
      auto [name, size] = KIV_TRY(zone_spec(d, arg.substr(5), "zone=name:size", parse_size));
      zone.name = std::move(name);
      zone.size = size;
      has_zone = true;
    } else if (arg.starts_with("rate=")) {
      const std::string_view value = arg.substr(5);
      const auto rate = kiv_engine_rate(value);
      if (!rate) return std::unexpected(LowerError::invalid(d, std::string(value), "rate"));
      zone.rate = *rate;
      has_rate = true;
    } else {
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{std::string(arg)}));
    }
  }
  if (!has_zone) return std::unexpected(LowerError::invalid(d, "", "zone=name:size is required"));
  if (!has_rate) return std::unexpected(LowerError::invalid(d, "", "rate= is required"));
  return zone;
}

}  // namespace access

namespace tree {

Expected<ir::CacheZone, LowerError> lower_cache_path(const Directive& d) {
  if (d.block) return std::unexpected(no_block(d));
  const auto& args = d.args;
  // Only an empty list is refused here. A path standing alone passes and then fails for want of
  // keys_zone= after the loop.
  if (args.empty()) return std::unexpected(LowerError::arity(d, "at least 2", 0));

  // Options that do not appear leave their fields as `ir::CacheZone` initialises them; only
  // keys_zone= is required.
  ir::CacheZone zone;
  zone.path = args[0];
  bool has_keys_zone = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg.starts_with("keys_zone=")) {
      auto [name, size] =
          KIV_TRY(zone_spec(d, arg.substr(10), "keys_zone=name:size", parse_size_bytes));
      zone.name = std::move(name);
      zone.zone_size = size;
      has_keys_zone = true;
    } else if (arg.starts_with("inactive=")) {
      const std::string_view value = arg.substr(9);
      const auto secs = proxy::parse_duration_secs(value);
      if (!secs) return std::unexpected(LowerError::invalid(d, std::string(value), "duration"));
      zone.inactive_secs = *secs;
    } else if (arg.starts_with("max_size=")) {
      const std::string_view value = arg.substr(9);
      const auto bytes = parse_size_bytes(value);
      if (!bytes) return std::unexpected(LowerError::invalid(d, std::string(value), "size"));
      zone.max_size = *bytes;
    } else if (arg.starts_with("levels=") || arg.starts_with("use_temp_path=") ||
               arg.starts_with("manager_")) {
      // Layout and upkeep of files on disk: the store is in memory.
    } else {
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{std::string(arg)}));
    }
  }
  if (!has_keys_zone) {
    return std::unexpected(LowerError::invalid(d, "", "keys_zone= is required"));
  }
  return zone;
}

}  // namespace tree

}  // namespace kiv::facade_conf::lower
