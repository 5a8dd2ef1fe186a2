/*
 * Turns the text of a server name into a typed matcher, and renders the errors and warnings about
 * such text. parse chooses the kind from the first and last characters. parse_all handles the
 * leading-dot form itself, because that form yields two names, and hands other text to parse.
 * Exact and wildcard names are stored lowercased, and a wildcard keeps its dot but loses the star
 * that selected it.
 */
#include "kiv/facade_conf/server_name.hpp"

#include <fmt/format.h>

#include <utility>

#include "kiv/common/overloaded.hpp"
#include "kiv/common/text.hpp"

namespace kiv::facade_conf::server_name {

namespace sn = ir::server_name;

std::string ServerNameError::message() const {
  return std::visit(
      overloaded{
          [](const InvalidRegex& e) {
            return fmt::format("invalid server name regex `{}`", e.source);
          },
          [](const Empty&) { return std::string("empty server name"); },
          [](const InvalidName& e) { return fmt::format("invalid server name `{}`", e.name); },
      },
      kind);
}

// ".example.com" qualifies. A lone "." is too short, and a star rules the form out, so
// ".example.*" goes to parse and becomes a trailing wildcard.
bool is_dot_form(std::string_view text) noexcept {
  return text.size() >= 2 && text.front() == '.' && text.find('*') == std::string_view::npos;
}

namespace {

// The source arrives without its "~" or "~*" marker, so the error quotes the bare pattern.
Expected<ir::ServerName, ServerNameError> regex(std::string_view source, bool caseless) {
  auto pattern = ir::pattern::Pattern::config(source, caseless);
  if (!pattern) {
    return std::unexpected(ServerNameError{ServerNameError::InvalidRegex{std::string(source)}});
  }
  return ir::ServerName(sn::Regex{std::move(*pattern)});
}

std::unexpected<ServerNameError> invalid_name(std::string_view text) {
  return std::unexpected(ServerNameError{ServerNameError::InvalidName{std::string(text)}});
}

}  // namespace

Expected<ir::ServerName, ServerNameError> parse(std::string_view text) {
  if (text.empty()) return std::unexpected(ServerNameError{ServerNameError::Empty{}});
  // Must be tested before the plain "~", or the star would be read as part of the pattern.
  if (text.starts_with("~*")) return regex(text.substr(2), true);
  if (text.starts_with('~')) return regex(text.substr(1), false);
  // Settling one-character text here keeps text[1] and text[text.size() - 2] below in range.
  if (text.size() == 1) {
    if (text == "*" || text == ".") return invalid_name(text);
    if (text == "_") return ir::ServerName(sn::CatchAll{});
    return ir::ServerName(sn::Exact{common::to_unicode_lower(text)});
  }
  // Would pass the dot check below and leave a wildcard of just ".".
  if (text == "*.") return invalid_name(text);
  // A wildcard stands for whole labels, so it must meet the rest at a dot: stored without it,
  // *example.com would also match evilexample.com.
  if (text.starts_with('*')) {
    if (text[1] != '.') return invalid_name(text);
    return ir::ServerName(sn::LeadingWildcard{common::to_unicode_lower(text.substr(1))});
  }
  if (text.ends_with('*')) {
    if (text[text.size() - 2] != '.') return invalid_name(text);
    text.remove_suffix(1);
    return ir::ServerName(sn::TrailingWildcard{common::to_unicode_lower(text)});
  }
  return ir::ServerName(sn::Exact{common::to_unicode_lower(text)});
}

Expected<std::vector<ir::ServerName>, ServerNameError> parse_all(std::string_view text) {
  std::vector<ir::ServerName> out;
  if (is_dot_form(text)) {
    // ".example.com" gives the exact name "example.com" plus the wildcard ".example.com", the same
    // one that "*.example.com" yields.
    out.emplace_back(sn::Exact{common::to_unicode_lower(text.substr(1))});
    out.emplace_back(sn::LeadingWildcard{common::to_unicode_lower(text)});
    return out;
  }
  auto name = parse(text);
  if (!name) return std::unexpected(std::move(name).error());
  out.push_back(std::move(*name));
  return out;
}

std::optional<std::string> suspicious_warning(std::string_view text) {
  if (text.find_first_of("/\"") == std::string_view::npos) return std::nullopt;
  return fmt::format(
      "server name {} has suspicious symbols -- a directive above it may be missing its "
      "semicolon",
      debug_quoted(text));
}

// Bytes from 0x80 up pass through unchanged unless they form a C1 control, so ordinary UTF-8 text
// stays readable.
std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        // Goes on with the for loop, not just out of the switch, so an escaped byte is not written
        // a second time below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 control characters.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace kiv::facade_conf::server_name
