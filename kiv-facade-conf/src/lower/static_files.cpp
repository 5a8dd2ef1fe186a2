/*
 * Lowers the parsed directives for static files, response substitution and gzip into the spec of
 * the block being read. Each of the three entry points first looks the directive's name up in its
 * own list and answers NotMine when it is absent, so that a caller can offer the directive
 * elsewhere; otherwise it answers Handled or returns an error. Arguments are read in full before a
 * field is written, so a refused directive leaves the spec as it was. A repeated directive that
 * stores a value overwrites the earlier one, except gzip_disable, which adds to it.
 */
#include "kiv/facade_conf/lower/static_files.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/lower/proxy.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/ir/pattern.hpp"

namespace kiv::facade_conf::lower::static_files {
namespace {

namespace ek = lower_error_kind;

// Names that apply_sub claims. Its last branch does not test the name, so a name added here
// without a branch of its own would be read as sub_filter_last_modified.
constexpr auto SUB_DIRECTIVES = std::to_array<std::string_view>({
    "sub_filter",
    "sub_filter_types",
    "sub_filter_once",
    "sub_filter_last_modified",
});

// Names that apply_gzip claims. A name listed here without a branch there is accepted with no
// effect, as gzip_buffers is.
constexpr auto GZIP_DIRECTIVES = std::to_array<std::string_view>({
    "gzip",
    "gzip_vary",
    "gzip_types",
    "gzip_min_length",
    "gzip_comp_level",
    "gzip_proxied",
    "gzip_http_version",
    "gzip_disable",
    "gzip_buffers",
});

// Names that apply claims. A new name needs a branch there too, or it would be accepted and
// silently do nothing.
constexpr auto FILES_DIRECTIVES = std::to_array<std::string_view>({
    "root",
    "alias",
    "index",
    "autoindex",
    "types",
    "default_type",
    "max_ranges",
    "if_modified_since",
    "absolute_redirect",
    "port_in_redirect",
    "server_name_in_redirect",
    "server_tokens",
});

// Media types as the filters compare them: in lower case. At least one.
Expected<std::vector<std::string>, LowerError> media_types(const Directive& d) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  std::vector<std::string> types;
  types.reserve(d.args.size());
  for (const std::string& type : d.args) types.push_back(common::to_ascii_lower(type));
  return types;
}

// `gzip_proxied`: the words read left to right into a fresh set of switches, which then
// replaces the block's.
Expected<ir::phase::GzipProxied, LowerError> gzip_proxied(const Directive& d) {
  if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
  ir::phase::GzipProxied proxied;
  for (const std::string& word : d.args) {
    if (word == "off") {
      // Clears the words before it but not those after: `expired off auth` ends with auth alone
      // set.
      proxied = ir::phase::GzipProxied{};
    } else if (word == "expired") {
      proxied.expired = true;
    } else if (word == "no-cache") {
      proxied.no_cache = true;
    } else if (word == "no-store") {
      proxied.no_store = true;
    } else if (word == "private") {
      proxied.private_ = true;
    } else if (word == "no_last_modified") {
      proxied.no_last_modified = true;
    } else if (word == "no_etag") {
      proxied.no_etag = true;
    } else if (word == "auth") {
      proxied.auth = true;
    } else if (word == "any") {
      proxied.any = true;
    } else {
      return std::unexpected(LowerError::invalid(d, word, "gzip_proxied value"));
    }
  }
  return proxied;
}

// `types { TYPE EXTENSION...; ... }`: the whole table, in the order written.
Expected<std::shared_ptr<const ir::TypeTable>, LowerError> type_table(const Directive& d) {
  if (!d.block) return std::unexpected(needs_block(d));
  if (!d.args.empty()) return std::unexpected(LowerError::arity(d, "0", d.args.size()));
  std::vector<ir::TypeTable::Entry> entries;
  for (const Directive& entry : *d.block) {
    if (entry.block) return std::unexpected(no_block(entry));
    // One entry per extension, with the type repeated: `text/html html htm` gives (html,
    // text/html) and (htm, text/html). A type without extensions adds nothing. Extensions are
    // lower-cased, while the type keeps the case it was written in.
    for (const std::string& extension : entry.args) {
      entries.emplace_back(common::to_ascii_lower(extension), entry.name);
    }
  }
  // The table is const behind its pointer, so several holders can share it without one changing it
  // for the others.
  return std::make_shared<const ir::TypeTable>(std::move(entries));
}

}  // namespace

// Reads one substitution directive into `sub`. Templates are parsed against the walk's own
// variable table, whereas apply takes its table as a parameter.
Claimed apply_sub(tree::Walk& walk, const Directive& d, SubSpec& sub) {
  const std::string_view name = d.name;
  if (!listed(SUB_DIRECTIVES, name)) return Claim::NotMine;
  if (d.block) return std::unexpected(no_block(d));
  if (name == "sub_filter") {
    if (d.args.size() != 2) return std::unexpected(LowerError::arity(d, "2", d.args.size()));
    // Both templates are parsed before either is stored: if the second is bad, the pattern and
    // replacement of an earlier sub_filter stay together instead of being half replaced.
    std::array<ir::Template, 2> pair;
    for (std::size_t i = 0; i < 2; ++i) {
      auto t = parse_template(d.args[i], walk.vars);
      if (!t) {
        return std::unexpected(
            LowerError::invalid(d, d.args[i], "template: " + t.error().message()));
      }
      pair[i] = std::move(*t);
    }
    sub.pattern = std::move(pair[0]);
    sub.replacement = std::move(pair[1]);
  } else if (name == "sub_filter_types") {
    sub.types = KIV_TRY(media_types(d));
  } else if (name == "sub_filter_once") {
    sub.once = KIV_TRY(proxy::flag(d));
  } else {
    sub.last_modified = KIV_TRY(proxy::flag(d));
  }
  return Claim::Handled;
}

// The walk is unused here; no gzip setting holds a template, so no variable table is needed.
Claimed apply_gzip(tree::Walk& /*walk*/, const Directive& d, GzipSpec& gzip) {
  const std::string_view name = d.name;
  if (!listed(GZIP_DIRECTIVES, name)) return Claim::NotMine;
  if (d.block) return std::unexpected(no_block(d));
  if (name == "gzip") {
    gzip.on = KIV_TRY(proxy::flag(d));
  } else if (name == "gzip_vary") {
    gzip.vary = KIV_TRY(proxy::flag(d));
  } else if (name == "gzip_types") {
    gzip.types = KIV_TRY(media_types(d));
  } else if (name == "gzip_min_length") {
    const std::string_view value = KIV_TRY(one_argument(d));
    const auto bytes = parse_unsigned<std::uint64_t>(value);
    if (!bytes) return std::unexpected(LowerError::invalid(d, std::string(value), d.name));
    gzip.min_length_bytes = *bytes;
  } else if (name == "gzip_comp_level") {
    const std::string_view value = KIV_TRY(one_argument(d));
    // Reading into 8 bits already refuses a number such as 300; the range test below is for those
    // that fit, such as 0 or 10.
    const auto level = parse_unsigned<std::uint8_t>(value);
    if (!level) return std::unexpected(LowerError::invalid(d, std::string(value), d.name));
    if (*level < 1 || *level > 9) {
      return std::unexpected(
          LowerError::invalid(d, std::string(value), "gzip_comp_level must be 1-9"));
    }
    gzip.comp_level = *level;
  } else if (name == "gzip_proxied") {
    gzip.proxied = KIV_TRY(gzip_proxied(d));
  } else if (name == "gzip_http_version") {
    const std::string_view value = KIV_TRY(one_argument(d));
    if (value != "1.0" && value != "1.1") {
      return std::unexpected(LowerError::invalid(d, std::string(value), "1.0/1.1"));
    }
    // Only the two versions accepted above get here, so "1.0" stores false and "1.1" stores true.
    gzip.http11_only = value == "1.1";
  } else if (name == "gzip_disable") {
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
    // Results are gathered in locals first, so that a bad regex late in the list does not leave
    // the words before it applied.
    bool msie6 = false;
    std::vector<ir::pattern::Pattern> patterns;
    for (const std::string& arg : d.args) {
      // This word is a switch of its own and is not compiled as a regex.
      if (arg == "msie6") {
        msie6 = true;
        continue;
      }
      auto pattern = ir::pattern::Pattern::config(arg, true);
      if (!pattern) return std::unexpected(LowerError::invalid(d, arg, "regex"));
      patterns.push_back(std::move(*pattern));
    }
    // Adds to what earlier gzip_disable directives set: once the switch is on, a later directive
    // without the word does not turn it off, and new patterns go after the old ones.
    gzip.disable_msie6 = gzip.disable_msie6 || msie6;
    for (ir::pattern::Pattern& pattern : patterns) gzip.disable.push_back(std::move(pattern));
  }
  // `gzip_buffers`: the compressor sizes its own buffers.
  return Claim::Handled;
}

Claimed apply(tree::Walk& walk, const Directive& d, StaticSpec& files, ir::VarTable& vars) {
  const std::string_view name = d.name;
  if (!listed(FILES_DIRECTIVES, name)) return Claim::NotMine;
  if (name == "types") {
    // Handled before the block test below, because this is the one directive here that must have a
    // block. The new table replaces an earlier one as a whole; the two are not merged.
    files.types = KIV_TRY(type_table(d));
    return Claim::Handled;
  }
  if (d.block) return std::unexpected(no_block(d));

  if (name == "root" || name == "alias") {
    const std::string_view value = KIV_TRY(one_argument(d));
    auto path = parse_template(value, vars);
    if (!path) return std::unexpected(LowerError::invalid(d, std::string(value), "path"));
    // root and alias share one path field, and the flag says which of them wrote it. `root /a`
    // followed by `alias /b` leaves /b with the flag set, so path and flag must be written
    // together.
    files.root = std::move(*path);
    files.alias = name == "alias";
  } else if (name == "index") {
    if (d.args.empty()) return std::unexpected(LowerError::arity(d, "at least 1", 0));
    // Built aside and then swapped in, so a second index directive replaces the whole list and a
    // bad name keeps the old one.
    std::vector<ir::Template> index;
    index.reserve(d.args.size());
    for (const std::string& file : d.args) {
      auto t = parse_template(file, vars);
      if (!t) return std::unexpected(LowerError::invalid(d, file, "index"));
      index.push_back(std::move(*t));
    }
    files.index = std::move(index);
  } else if (name == "autoindex") {
    files.autoindex = KIV_TRY(proxy::flag(d));
  } else if (name == "default_type") {
    const std::string_view value = KIV_TRY(one_argument(d));
    files.default_type = std::make_shared<const std::string>(value);
  } else if (name == "max_ranges") {
    const std::string_view value = KIV_TRY(one_argument(d));
    const auto ranges = parse_unsigned<std::uint32_t>(value);
    if (!ranges) return std::unexpected(LowerError::invalid(d, std::string(value), "a number"));
    files.max_ranges = *ranges;
  } else if (name == "if_modified_since") {
    const std::string_view value = KIV_TRY(one_argument(d));
    if (value == "exact") {
      files.if_modified_since = ir::IfModifiedSince::Exact;
    } else if (value == "before") {
      files.if_modified_since = ir::IfModifiedSince::Before;
    } else if (value == "off") {
      files.if_modified_since = ir::IfModifiedSince::Off;
    } else {
      return std::unexpected(LowerError::invalid(d, std::string(value), "exact/before/off"));
    }
  } else if (name == "absolute_redirect") {
    files.redirect.absolute_redirect = KIV_TRY(proxy::flag(d));
  } else if (name == "port_in_redirect") {
    files.redirect.port_in_redirect = KIV_TRY(proxy::flag(d));
  } else if (name == "server_name_in_redirect") {
    // "off" is what redirects do anyway: they name the host the request asked for.
    if (KIV_TRY(proxy::flag(d))) {
      return std::unexpected(
          LowerError::at(d, ek::Message{"server_name_in_redirect on is not implemented"}));
    }
  } else if (name == "server_tokens") {
    const std::string_view value = KIV_TRY(one_argument(d));
    // Takes on and off only; other values are refused by name in the message.
    const auto on = parse_on_off(value);
    if (!on) {
      return std::unexpected(
          LowerError::at(d, ek::Message{fmt::format("server_tokens {} is not supported", value)}));
    }
    files.server_tokens = *on;
    // The signature is the process's: one value for the whole configuration, whichever
    // block says it, the last one met winning (as with the keep-alive settings).
    walk.globals.server_tokens = files.server_tokens;
  }
  return Claim::Handled;
}

}  // namespace kiv::facade_conf::lower::static_files
