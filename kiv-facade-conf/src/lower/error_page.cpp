#include "kiv/facade_conf/lower/error_page.hpp"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kiv/common/text.hpp"
#include "kiv/facade_conf/lower/claim.hpp"
#include "kiv/facade_conf/lower/number.hpp"
#include "kiv/facade_conf/template.hpp"

namespace kiv::facade_conf::lower::error_page {
namespace {

namespace ek = lower_error_kind;
namespace ept = ir::error_page_target;
namespace ho = ir::phase::header_op;

// A character of an HTTP field name (a token).
constexpr bool is_tchar(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool is_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// One status code of the list: 300 to 599, optional leading "+".
std::optional<std::uint16_t> parse_code(std::string_view text) noexcept {
  const auto code = parse_unsigned<std::uint16_t>(text);
  if (!code || *code < 300 || *code > 599) return std::nullopt;
  return code;
}

Expected<ir::phase::HeaderOp, LowerError> lower_add_header(const Directive& d, ir::VarTable& vars) {
  const auto& args = d.args;
  if (args.size() != 2 && args.size() != 3) {
    return std::unexpected(LowerError::arity(d, "2 or 3", args.size()));
  }
  // "always" stores nothing: every answer the engine makes carries the added headers.
  if (args.size() == 3 && args[2] != "always") {
    return std::unexpected(LowerError::at(d, ek::UnknownFlag{args[2]}));
  }
  // A name that is no field name could never be sent: the response writer leaves such a
  // field out, so the header would be lost without a word.
  if (!is_token(args[0])) return std::unexpected(LowerError::invalid(d, args[0], "header name"));
  auto value = parse_template(args[1], vars);
  if (!value) return std::unexpected(LowerError::invalid(d, args[1], "value"));
  return ho::Add{common::to_ascii_lower(args[0]), std::move(*value)};
}

Expected<ir::phase::HeaderOp, LowerError> lower_expires(const Directive& d) {
  const std::string_view value = KIV_TRY(one_argument(d));
  const auto expiry = parse_expires(value);
  if (!expiry) return std::unexpected(LowerError::invalid(d, std::string(value), "expires"));
  return ho::Expires{*expiry};
}

}  // namespace

Expected<ir::ErrorPage, LowerError> lower_error_page(const Directive& d, ir::VarTable& vars) {
  if (d.block) return std::unexpected(no_block(d));
  const auto& args = d.args;
  if (args.size() < 2) return std::unexpected(LowerError::arity(d, "at least 2", args.size()));

  ir::ErrorPage page;
  std::size_t code_count = args.size() - 1;
  const std::string& before_target = args[args.size() - 2];
  if (before_target.starts_with('=')) {
    code_count = args.size() - 2;
    if (before_target.size() > 1) {
      // The answer's status line holds three digits, and a 1xx status would be read as an
      // interim answer: a replacement outside 200 to 599 could only give a broken response.
      const auto status = parse_unsigned<std::uint16_t>(std::string_view(before_target).substr(1));
      if (!status || *status < 200 || *status > 599) {
        return std::unexpected(LowerError::invalid(d, before_target, "status code"));
      }
      page.status = *status;
    }
    // "=" straight before the target leaves no status code to answer for.
    if (code_count == 0) return std::unexpected(LowerError::arity(d, "at least 3", args.size()));
  }

  page.codes.reserve(code_count);
  for (std::size_t i = 0; i < code_count; ++i) {
    const auto code = parse_code(args[i]);
    if (!code) return std::unexpected(LowerError::invalid(d, args[i], "status code"));
    page.codes.push_back(*code);
  }

  const std::string& target = args.back();
  if (target.starts_with('@')) {
    page.target = ept::Named{target.substr(1)};
    return page;
  }
  auto parsed = parse_template(target, vars);
  if (!parsed) return std::unexpected(LowerError::invalid(d, target, "target"));
  if (target.starts_with("http://") || target.starts_with("https://")) {
    page.target = ept::Redirect{std::move(*parsed)};
  } else {
    page.target = ept::Uri{std::move(*parsed)};
  }
  return page;
}

Expected<std::optional<ir::phase::HeaderOp>, LowerError> lower_header(const Directive& d,
                                                                      ir::VarTable& vars) {
  const bool add = d.name == "add_header";
  if (!add && d.name != "expires") return std::nullopt;
  if (d.block) return std::unexpected(no_block(d));
  auto op = add ? lower_add_header(d, vars) : lower_expires(d);
  if (!op) return std::unexpected(std::move(op).error());
  return std::move(*op);
}

std::optional<ir::phase::Expiry> parse_expires(std::string_view text) noexcept {
  namespace ex = ir::phase::expiry;
  if (text == "off") return ex::Off{};
  if (text == "epoch") return ex::Epoch{};
  if (text == "max") return ex::Max{};
  const auto time = parse_whole_seconds(text);
  if (!time) return std::nullopt;
  return ex::Seconds{time->secs};  // "999ms" is 0: the answer expires at once
}

}  // namespace kiv::facade_conf::lower::error_page
