#include "kiv/facade_conf/lower/rewrite.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/template.hpp"
#include "kiv/ir/pattern.hpp"

namespace kiv::facade_conf::lower::rewrite {
namespace {

namespace ek = lower_error_kind;
namespace op = ir::phase::rewrite_op;
namespace cond = ir::matcher::condition;
using ir::phase::RewriteFlag;

// A template argument; a faulty one is refused with the argument alone.
Expected<ir::Template, LowerError> template_arg(const Directive& d, const std::string& arg,
                                                ir::VarTable& vars) {
  auto t = parse_template(arg, vars);
  if (!t) return std::unexpected(LowerError::invalid(d, arg, "template"));
  return std::move(*t);
}

// The slot of a variable named in a condition: interned with the kind its name gives it, not
// declared, so a user variable stays unknown until a `set` or `map` defines it.
Expected<ir::VarRef, LowerError> condition_var(const Directive& d, std::string_view name,
                                               const std::string& joined, ir::VarTable& vars) {
  auto ref = vars.intern(name, classify(name));
  if (!ref) return std::unexpected(LowerError::invalid(d, joined, "variable"));
  return *ref;
}

// Whether a rendered replacement begins with a scheme: a literal "http://" or "https://", or
// the variable $scheme itself.
bool names_absolute_url(const ir::Template& replacement, const ir::VarTable& vars) {
  const auto& parts = replacement.parts();
  if (parts.empty()) return false;
  if (const auto* literal = std::get_if<ir::var::template_part::Literal>(&parts.front())) {
    const std::string_view text = literal->text;
    return text.starts_with("http://") || text.starts_with("https://");
  }
  const auto& var = std::get<ir::var::template_part::Var>(parts.front());
  const auto* intrinsic = std::get_if<ir::var::var_kind::Intrinsic>(&vars.kind(var.ref));
  return intrinsic != nullptr && intrinsic->which == ir::Intrinsic::Scheme;
}

Expected<ir::phase::RewriteOp, LowerError> lower_set(const Directive& d, ir::VarTable& vars) {
  if (d.args.size() != 2) return std::unexpected(LowerError::arity(d, "2", d.args.size()));
  const std::string_view target = d.args[0];
  if (!target.starts_with('$')) {
    return std::unexpected(LowerError::invalid(d, d.args[0], "variable name"));
  }
  const std::string_view name = target.substr(1);
  // A name no built-in, family or map claims becomes a user variable; any other name keeps
  // its kind, so that `set $uri ...` writes the request's own $uri.
  ir::VarKind kind = classify(name);
  if (std::holds_alternative<ir::var::var_kind::Unresolved>(kind)) kind = ir::var::var_kind::Set{};
  auto ref = vars.declare(name, std::move(kind));
  if (!ref) return std::unexpected(LowerError::invalid(d, d.args[0], "variable name"));
  return ir::phase::RewriteOp{op::Set{*ref, KIV_TRY(template_arg(d, d.args[1], vars))}};
}

Expected<ir::phase::RewriteOp, LowerError> lower_rewrite(const Directive& d, ir::VarTable& vars) {
  if (d.args.size() != 2 && d.args.size() != 3) {
    return std::unexpected(LowerError::arity(d, "2 or 3", d.args.size()));
  }
  auto pattern = ir::pattern::Pattern::config(d.args[0], false);
  if (!pattern) return std::unexpected(LowerError::at(d, ek::Regex{pattern.error().message()}));
  ir::Template replacement = KIV_TRY(template_arg(d, d.args[1], vars));

  RewriteFlag flag = RewriteFlag::Plain;
  if (d.args.size() == 3) {
    const std::string& word = d.args[2];
    if (word == "last") {
      flag = RewriteFlag::Last;
    } else if (word == "break") {
      flag = RewriteFlag::Break;
    } else if (word == "redirect") {
      flag = RewriteFlag::Redirect;
    } else if (word == "permanent") {
      flag = RewriteFlag::Permanent;
    } else {
      return std::unexpected(LowerError::at(d, ek::UnknownFlag{word}));
    }
  }
  // A replacement that names a whole URL is an answer to the client, never a new URI to look
  // up locations with: without a flag, and with `last` or `break`, it redirects with 302 as
  // `redirect` does. `permanent` keeps its 301.
  if ((flag == RewriteFlag::Plain || flag == RewriteFlag::Last || flag == RewriteFlag::Break) &&
      names_absolute_url(replacement, vars)) {
    flag = RewriteFlag::Redirect;
  }
  return ir::phase::RewriteOp{op::Rewrite{std::move(*pattern), std::move(replacement), flag}};
}

// The statuses whose second `return` argument is the Location of the answer.
bool is_redirect_code(std::uint16_t code) noexcept {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Expected<ir::phase::RewriteOp, LowerError> lower_return(const Directive& d, ir::VarTable& vars) {
  if (d.args.empty() || d.args.size() > 2) {
    return std::unexpected(LowerError::arity(d, "1 or 2", d.args.size()));
  }
  const std::string& first = d.args[0];
  const auto code = parse_unsigned<std::uint16_t>(first);
  if (!code) {
    if (d.args.size() == 1 && (first.starts_with("http://") || first.starts_with("https://"))) {
      return ir::phase::RewriteOp{
          op::Return{302, std::nullopt, KIV_TRY(template_arg(d, first, vars))}};
    }
    return std::unexpected(LowerError::invalid(d, first, "status code"));
  }
  if (*code < 100 || *code > 999) {
    return std::unexpected(LowerError::invalid(d, first, "status code"));
  }

  op::Return out{*code, std::nullopt, std::nullopt};
  if (d.args.size() == 2) {
    ir::Template text = KIV_TRY(template_arg(d, d.args[1], vars));
    if (is_redirect_code(*code)) {
      out.location = std::move(text);
    } else {
      out.body = std::move(text);
    }
  }
  return ir::phase::RewriteOp{std::move(out)};
}

}  // namespace

Expected<std::optional<ir::phase::RewriteOp>, LowerError> lower(const Directive& d,
                                                                ir::VarTable& vars) {
  const std::string_view name = d.name;
  if (name != "set" && name != "rewrite" && name != "return" && name != "break") {
    return std::nullopt;
  }
  if (d.block) return std::unexpected(no_block(d));
  if (name == "set") return KIV_TRY(lower_set(d, vars));
  if (name == "rewrite") return KIV_TRY(lower_rewrite(d, vars));
  if (name == "return") return KIV_TRY(lower_return(d, vars));
  if (!d.args.empty()) return std::unexpected(LowerError::arity(d, "0", d.args.size()));
  return ir::phase::RewriteOp{op::Break{}};
}

Expected<std::optional<ir::phase::RewriteOp>, LowerError> lower_if(const Directive& d,
                                                                   ir::VarTable& vars) {
  if (d.name != "if") return std::nullopt;
  if (!d.block) return std::unexpected(needs_block(d));

  // The condition is written in parentheses, which may stand apart or stick to its first and
  // last words. One of each is removed, not every one: the last word of "($a ~ (x|y))" is a
  // regular expression that ends in a group. A word left empty by the removal goes; a word
  // written empty ("") stays, so "($a = "")" compares with the empty text.
  std::vector<std::string> args = d.args;
  std::vector<bool> emptied(args.size(), false);
  if (!args.empty() && args.front().starts_with('(')) {
    args.front().erase(0, 1);
    emptied.front() = args.front().empty();
  }
  if (!args.empty() && args.back().ends_with(')')) {
    args.back().pop_back();
    emptied.back() = args.back().empty();
  }
  std::vector<std::string> words;
  words.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!emptied[i]) words.push_back(std::move(args[i]));
  }

  op::If out{KIV_TRY(lower_condition(words, d, vars)), {}};
  out.ops.reserve(d.block->size());
  for (const Directive& inner : *d.block) {
    auto lowered = KIV_TRY(lower(inner, vars));
    if (!lowered) {
      return std::unexpected(LowerError::at(
          inner, ek::Message{fmt::format(
                     "{} is not supported inside if; only return, rewrite, set and break may "
                     "appear there",
                     inner.name)}));
    }
    out.ops.push_back(std::move(*lowered));
  }
  return ir::phase::RewriteOp{std::move(out)};
}

Expected<ir::matcher::Condition, LowerError> lower_condition(std::span<const std::string> args,
                                                             const Directive& d,
                                                             ir::VarTable& vars) {
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  const auto variable = [&](const std::string& word) -> Expected<ir::VarRef, LowerError> {
    if (!word.starts_with('$')) return std::unexpected(LowerError::invalid(d, joined, "variable"));
    return condition_var(d, std::string_view(word).substr(1), joined, vars);
  };

  if (args.size() == 1) return ir::matcher::Condition{cond::Var{KIV_TRY(variable(args[0]))}};

  if (args.size() == 2) {
    auto path = parse_template(args[1], vars);
    if (!path) return std::unexpected(LowerError::invalid(d, joined, "template"));
    std::string_view test = args[0];
    const bool negated = test.starts_with('!');
    if (negated) test.remove_prefix(1);
    ir::matcher::Condition out;
    if (test == "-f") {
      out.kind = cond::IsFile{std::move(*path)};
    } else if (test == "-d") {
      out.kind = cond::IsDir{std::move(*path)};
    } else if (test == "-e") {
      out.kind = cond::Exists{std::move(*path)};
    } else if (test == "-x") {
      out.kind = cond::IsExecutable{std::move(*path)};
    } else {
      return std::unexpected(LowerError::invalid(d, joined, "operator"));
    }
    if (!negated) return out;
    return ir::matcher::Condition{
        cond::Not{ir::matcher::Box<ir::matcher::Condition>(std::move(out))}};
  }

  if (args.size() == 3) {
    const ir::VarRef var = KIV_TRY(variable(args[0]));
    const std::string_view oper = args[1];
    if (oper == "=" || oper == "!=") {
      auto value = parse_template(args[2], vars);
      if (!value) return std::unexpected(LowerError::invalid(d, joined, "template"));
      if (oper == "=") return ir::matcher::Condition{cond::Eq{var, std::move(*value)}};
      return ir::matcher::Condition{cond::Ne{var, std::move(*value)}};
    }
    if (oper == "~" || oper == "~*" || oper == "!~" || oper == "!~*") {
      auto pattern = ir::pattern::Pattern::config(args[2], oper.ends_with('*'));
      if (!pattern) {
        return std::unexpected(LowerError::at(d, ek::Regex{pattern.error().message()}));
      }
      if (oper.starts_with('!')) {
        return ir::matcher::Condition{cond::NotMatch{var, std::move(*pattern)}};
      }
      return ir::matcher::Condition{cond::Match{var, std::move(*pattern)}};
    }
    return std::unexpected(LowerError::invalid(d, joined, "operator"));
  }

  return std::unexpected(LowerError::invalid(d, joined, "condition"));
}

Claimed lower_into(const Directive& d, ir::VarTable& vars, std::vector<ir::phase::RewriteOp>& ops) {
  auto lowered = d.name == "if" ? lower_if(d, vars) : lower(d, vars);
  if (!lowered) return std::unexpected(std::move(lowered).error());
  if (!*lowered) return Claim::NotMine;
  ops.push_back(std::move(**lowered));
  return Claim::Handled;
}

}  // namespace kiv::facade_conf::lower::rewrite
