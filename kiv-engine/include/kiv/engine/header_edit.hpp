#pragma once

// The request-header edits of a proxied request, rendered for this request from the
// location's `proxy_set_header` entries (and extended by the response cache when it
// revalidates). The upstream request head applies them in order.

#include <string>
#include <string_view>
#include <variant>

namespace kiv::engine::phases {

namespace header_edit {

// Writes the header and displaces client headers of the same name.
struct Set {
  std::string name;   // as configured
  std::string value;  // rendered; may be empty
  friend bool operator==(const Set&, const Set&) = default;
};
// Writes the header and leaves client headers of the same name in place.
struct Append {
  std::string name;
  std::string value;
  friend bool operator==(const Append&, const Append&) = default;
};
// Writes nothing, and displaces client headers and earlier edits of the same name.
struct Remove {
  std::string name;
  friend bool operator==(const Remove&, const Remove&) = default;
};

}  // namespace header_edit

struct HeaderEdit {
  std::variant<header_edit::Set, header_edit::Append, header_edit::Remove> kind;

  // The header name of an edit of any kind.
  std::string_view name() const noexcept {
    return std::visit([](const auto& e) -> std::string_view { return e.name; }, kind);
  }

  friend bool operator==(const HeaderEdit&, const HeaderEdit&) = default;
};

}  // namespace kiv::engine::phases
