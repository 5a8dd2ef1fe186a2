/*
 * Turns a `try_files` directive and the mirror directives into operations of the pre-content
 * phase, or only checks them. For `try_files` the arguments before the last become file templates,
 * and the last is read as the fallback: a status, a named target or a URI. Templates are parsed
 * against the caller's variable table, so the directives lowered with that table share it. The
 * first bad argument ends the lowering with an error tied to the directive.
 */
#include "kiv/facade_conf/lower/try_files.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/template.hpp"

namespace kiv::facade_conf::lower::try_files {
namespace {

namespace fb = ir::phase::try_files_fallback;

// A file or URI argument as a template; a faulty reference is reported with its own text.
Expected<ir::Template, LowerError> template_arg(const Directive& d, const std::string& arg,
                                                ir::VarTable& vars) {
  auto t = parse_template(arg, vars);
  if (!t) return std::unexpected(LowerError::invalid(d, arg, "template: " + t.error().message()));
  return std::move(*t);
}

// The last argument of `try_files`.
Expected<ir::phase::TryFilesFallback, LowerError> fallback(const Directive& d,
                                                           const std::string& arg,
                                                           ir::VarTable& vars) {
  const std::string_view text = arg;
  // The first character picks the form: "=404" gives the code 404, "@app" the name "app", and
  // anything else, such as "/index.html", a URI template.
  if (text.starts_with('=')) {
    // A status the engine can answer with: three digits.
    const auto code = parse_unsigned<std::uint16_t>(text.substr(1));
    // "=99" reads as a number but is refused by this range.
    if (!code || *code < 100 || *code > 999) {
      return std::unexpected(LowerError::invalid(d, arg, "status code"));
    }
    return fb::Code{*code};
  }
  if (text.starts_with('@')) return fb::Named{std::string(text.substr(1))};
  return fb::Uri{KIV_TRY(template_arg(d, arg, vars))};
}

}  // namespace

Expected<ir::phase::PreContentOp, LowerError> lower(const Directive& d, ir::VarTable& vars) {
  if (d.block) return std::unexpected(no_block(d));
  if (d.args.size() < 2) return std::unexpected(LowerError::arity(d, "at least 2", d.args.size()));
  ir::phase::pre_content_op::TryFiles op;
  op.files.reserve(d.args.size() - 1);
  // Stops one short of the end, as the last argument is the fallback: "a b =404" gives the files
  // "a" and "b". The arity check above ensures at least one file.
  for (std::size_t i = 0; i + 1 < d.args.size(); ++i) {
    op.files.push_back(KIV_TRY(template_arg(d, d.args[i], vars)));
  }
  op.fallback = KIV_TRY(fallback(d, d.args.back(), vars));
  return op;
}

Expected<std::optional<ir::phase::PreContentOp>, LowerError> lower_mirror(const Directive& d,
                                                                          ir::VarTable& vars) {
  if (d.block) return std::unexpected(no_block(d));
  const std::string_view uri = KIV_TRY(one_argument(d));
  // "off" is a success without an operation, so the caller can tell a disabled mirror from a
  // refused one.
  if (uri == "off") return std::nullopt;
  auto t = parse_template(uri, vars);
  if (!t) return std::unexpected(LowerError::invalid(d, std::string(uri), "uri"));
  return ir::phase::PreContentOp{ir::phase::pre_content_op::Mirror{std::move(*t)}};
}

// Only the form is checked: the value read is not kept, and success carries nothing.
Expected<void, LowerError> check_mirror_request_body(const Directive& d) {
  if (d.block) return std::unexpected(no_block(d));
  if (auto checked = first_on_off(d, "on/off"); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return {};
}

}  // namespace kiv::facade_conf::lower::try_files
