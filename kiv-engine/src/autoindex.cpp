#include "kiv/engine/autoindex.hpp"

#include <algorithm>
#include <charconv>

#include "kiv/engine/httpdate.hpp"

namespace kiv::engine::autoindex {

namespace {

// The name column is this many characters wide; a longer name is cut to CUT_CHARS characters
// and "..>".
constexpr std::size_t NAME_COLUMN = 50;
constexpr std::size_t CUT_CHARS = 47;
constexpr std::size_t SIZE_COLUMN = 20;

constexpr bool is_continuation(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The number of characters (Unicode scalar values) of UTF-8 text.
std::size_t char_count(std::string_view text) noexcept {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return !is_continuation(c); }));
}

// The byte length of the first `chars` characters of UTF-8 text.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(text[i])) {
      if (seen == chars) return i;
      ++seen;
    }
  }
  return text.size();
}

void append_html(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

constexpr bool uri_safe(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '~';
}

void append_uri(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (uri_safe(c)) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    }
  }
}

void append_row(std::string& out, const ListingEntry& entry) {
  const std::string_view slash = entry.is_dir ? "/" : "";

  out += "<a href=\"";
  append_uri(out, entry.name);
  out += slash;
  out += "\">";
  // The shown text is the name and, for a directory, "/"; widths count its characters.
  const std::size_t count = char_count(entry.name) + slash.size();
  std::size_t width = count;
  if (count > NAME_COLUMN) {
    // The name itself has more than 47 characters here, so the cut never reaches the "/".
    append_html(out, std::string_view(entry.name).substr(0, prefix_bytes(entry.name, CUT_CHARS)));
    out += "..&gt;";
    width = NAME_COLUMN;
  } else {
    append_html(out, entry.name);
    out += slash;
  }
  out += "</a>";
  out.append(NAME_COLUMN + 1 - width, ' ');

  httpdate::Buffer date;
  out += httpdate::format_autoindex(entry.mtime, date);

  char digits[20];
  std::string_view size_text = "-";
  if (!entry.is_dir) {
    const auto end = std::to_chars(digits, digits + sizeof digits, entry.size).ptr;
    size_text = std::string_view(digits, static_cast<std::size_t>(end - digits));
  }
  if (size_text.size() < SIZE_COLUMN) out.append(SIZE_COLUMN - size_text.size(), ' ');
  out += size_text;
  out += "\r\n";
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_html(out, text);
  return out;
}

std::string escape_uri(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_uri(out, text);
  return out;
}

std::string render(std::string_view uri, std::vector<ListingEntry> entries) {
  std::ranges::stable_sort(entries, [](const ListingEntry& a, const ListingEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares bytes as unsigned values, so this is byte order.
    return a.name < b.name;
  });

  std::string out;
  std::size_t estimate = 200 + 2 * uri.size();
  for (const auto& e : entries) estimate += 3 * e.name.size() + 2 * NAME_COLUMN + 64;
  out.reserve(estimate);

  out += "<html>\r\n<head><title>Index of ";
  append_html(out, uri);
  out += "</title></head>\r\n<body>\r\n<h1>Index of ";
  append_html(out, uri);
  out += "</h1><hr><pre><a href=\"../\">../</a>\r\n";
  for (const auto& entry : entries) append_row(out, entry);
  out += "</pre><hr></body>\r\n</html>\r\n";
  return out;
}

}  // namespace kiv::engine::autoindex
