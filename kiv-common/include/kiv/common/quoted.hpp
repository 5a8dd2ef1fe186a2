#pragma once

// Texts of the operator's own values (paths, option values) as they appear in messages.

#include <string>
#include <string_view>

namespace kiv::common {

// `text` between double quotes with a double quote and a backslash escaped by a backslash,
// tab, carriage return, line feed and NUL as \t, \r, \n and \0, and other characters that do
// not print (control characters, and invisible format characters that could hide or reorder
// the rest of a message) as \u{hex}. Ill-formed UTF-8 shows as U+FFFD.
std::string quoted_form(std::string_view text);

// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view bytes);

}  // namespace kiv::common
