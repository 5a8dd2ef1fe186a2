#include "kiv/facade_conf/template.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "kiv/common/text.hpp"

namespace kiv::facade_conf {
namespace {

namespace vk = ir::var::var_kind;
namespace tp = ir::var::template_part;

constexpr bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view kind_name(TemplateError::Kind kind) noexcept {
  switch (kind) {
    case TemplateError::Kind::EmptyName:
      return "EmptyName";
    case TemplateError::Kind::UnterminatedBrace:
      return "UnterminatedBrace";
    case TemplateError::Kind::TooManyVariables:
      return "TooManyVariables";
  }
  return "TemplateError";
}

// Builds the parts of one template: adjacent literal bytes collect into one pending literal,
// which becomes a part only when a variable follows or the text ends.
class PartsBuilder {
 public:
  void literal(std::string_view bytes) { pending_.append(bytes); }

  void var(ir::VarRef ref) {
    flush();
    parts_.emplace_back(tp::Var{ref});
  }

  ir::Template finish() && {
    flush();
    return ir::Template(std::move(parts_));
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    parts_.emplace_back(tp::Literal{std::move(pending_)});
    pending_.clear();
  }

  std::vector<ir::TemplatePart> parts_;
  std::string pending_;
};

}  // namespace

std::string TemplateError::message() const {
  switch (kind_) {
    case Kind::EmptyName:
      return fmt::format("empty variable name at byte {}", offset_);
    case Kind::UnterminatedBrace:
      return fmt::format("unterminated ${{...}} starting at byte {}", offset_);
    case Kind::TooManyVariables:
      return fmt::format("too many distinct variable names (at most {}) at byte {}",
                         ir::var::MAX_VARS, offset_);
  }
  return {};
}

std::string TemplateError::debug() const {
  return fmt::format("{}({})", kind_name(kind_), offset_);
}

Expected<ir::Template, TemplateError> parse_template(std::string_view text, ir::VarTable& vars) {
  PartsBuilder parts;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Only ASCII bytes start or form a reference, so scanning bytes is the same as scanning
  // UTF-8 characters: a multi-byte character after "$" leaves the "$" literal.
  while (i < n) {
    const std::size_t dollar = text.find('$', i);
    if (dollar == std::string_view::npos) {
      parts.literal(text.substr(i));
      break;
    }
    parts.literal(text.substr(i, dollar - i));

    std::string_view name;
    std::size_t next = 0;
    if (dollar + 1 < n && text[dollar + 1] == '{') {
      const std::size_t close = text.find('}', dollar + 2);
      if (close == std::string_view::npos) {
        return std::unexpected(TemplateError(TemplateError::Kind::UnterminatedBrace, dollar));
      }
      if (close == dollar + 2) {
        return std::unexpected(TemplateError(TemplateError::Kind::EmptyName, dollar));
      }
      // Taken as it stands: "${a b}" names the variable "a b".
      name = text.substr(dollar + 2, close - dollar - 2);
      next = close + 1;
    } else {
      std::size_t end = dollar + 1;
      while (end < n && is_name_char(text[end])) ++end;
      if (end == dollar + 1) {
        // At the end, or before a byte that starts no name: a literal "$", and the next byte
        // is read by the same rules ("$$x" is "$" then a reference to x).
        parts.literal("$");
        i = dollar + 1;
        continue;
      }
      name = text.substr(dollar + 1, end - dollar - 1);
      next = end;
    }

    auto ref = vars.intern(name, classify(name));
    if (!ref) {
      return std::unexpected(TemplateError(TemplateError::Kind::TooManyVariables, dollar));
    }
    parts.var(*ref);
    i = next;
  }
  return std::move(parts).finish();
}

ir::VarKind classify(std::string_view name) {
  const std::size_t len = name.size();
  if (len >= 10 && name.starts_with("sent_http_")) {
    std::string header = common::to_ascii_lower(name.substr(10));
    for (char& c : header) {
      if (c == '_') c = '-';
    }
    return vk::SentHttp{std::move(header)};
  }
  if (len == 1) {
    const char c = name[0];
    if (c >= '1' && c <= '9') return vk::Capture{static_cast<std::uint8_t>(c - '0')};
    return vk::Unresolved{};
  }
  if (len == 3 && name == "uri") return vk::Intrinsic{ir::Intrinsic::Uri};
  if (len == 4) {
    if (name == "arg_") return vk::Arg{std::string()};
    if (name == "args") return vk::Intrinsic{ir::Intrinsic::Args};
    if (name == "host") return vk::Intrinsic{ir::Intrinsic::Host};
    if (name == "msec") return vk::Intrinsic{ir::Intrinsic::Msec};
  }
  if (len < 5) return vk::Unresolved{};

  if (name.starts_with("http_")) return vk::Http{common::to_ascii_lower(name.substr(5))};
  if (name.starts_with("arg_")) return vk::Arg{std::string(name.substr(4))};
  if (len >= 7 && name.starts_with("cookie_")) return vk::Cookie{std::string(name.substr(7))};
  if (auto which = ir::var::intrinsic_from_name(name)) return vk::Intrinsic{*which};
  if (name == "content_type") return vk::Http{"content-type"};
  if (name == "content_length") return vk::Http{"content-length"};
  return vk::Unresolved{};
}

}  // namespace kiv::facade_conf
