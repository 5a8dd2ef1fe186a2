#pragma once

// The HTML page of a directory listing. Request handling reads the directory, collects one
// entry per readable name and renders the page here; rendering reads no file and no clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::engine::autoindex {

struct ListingEntry {
  // The file name, valid UTF-8 (request handling replaces what is not).
  std::string name;
  std::uint64_t size = 0;  // bytes
  std::int64_t mtime = 0;  // modification time, seconds since the Unix epoch
  bool is_dir = false;
  friend bool operator==(const ListingEntry&, const ListingEntry&) = default;
};

// The whole page for the directory at `uri` (which ends in "/"). Directories come first, each
// group sorted by name in byte order; the "../" line is always there. Each row holds the link,
// the name padded to a 51-character column (a name longer than 50 characters is cut to 47 and
// "..>"), the date and the size right-aligned in 20 characters ("-" for a directory).
std::string render(std::string_view uri, std::vector<ListingEntry> entries);

// `text` with the double quote, "&", "<" and ">" written as character references.
std::string escape_html(std::string_view text);
// `text` with every byte but ASCII letters, digits and "-", ".", "/", "_", "~" written as "%"
// and two upper-case hexadecimal digits.
std::string escape_uri(std::string_view text);

}  // namespace kiv::engine::autoindex
