#pragma once

// The arguments of `server_name`: exact names, leading and trailing wildcards, regular
// expressions and the catch-all name "_". Name texts are stored in lower case; expressions
// are kept as written.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::facade_conf::server_name {

struct ServerNameError {
  // An expression after "~" or "~*" that does not compile.
  struct InvalidRegex {
    std::string source;
    friend bool operator==(const InvalidRegex&, const InvalidRegex&) = default;
  };
  struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
  };
  // "*", "." or "*.", or a wildcard that does not meet the name at a dot ("*example.com",
  // "www.example*").
  struct InvalidName {
    std::string name;
    friend bool operator==(const InvalidName&, const InvalidName&) = default;
  };

  std::variant<InvalidRegex, Empty, InvalidName> kind;

  std::string message() const;
  friend bool operator==(const ServerNameError&, const ServerNameError&) = default;
};

// ".example.com": at least two bytes, a leading ".", and no "*" anywhere.
bool is_dot_form(std::string_view text) noexcept;

// One argument as one name.
Expected<ir::ServerName, ServerNameError> parse(std::string_view text);

// One argument as its names: two for the dot form (the exact name without the dot, then the
// leading wildcard), else one.
Expected<std::vector<ir::ServerName>, ServerNameError> parse_all(std::string_view text);

// The warning for an argument holding "/" or a double quote, which usually means that the
// directive above lacks its ";" and swallowed the next one; nothing for any other argument.
std::optional<std::string> suspicious_warning(std::string_view text);

// `text` as a quoted literal: in double quotes, with quotes and backslashes escaped and
// control characters written as escapes (\n, \t, \u{1b}).
std::string debug_quoted(std::string_view text);

}  // namespace kiv::facade_conf::server_name
