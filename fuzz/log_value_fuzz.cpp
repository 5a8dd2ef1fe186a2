// Header values and request targets come straight from clients and end up in access-log lines
// and in the real-IP choice. Escaping must make every value safe for its log format and lose
// nothing: a `default` line holds only printable ASCII without double quotes, a `json` value
// holds no control byte and no bare double quote, and undoing either escaping gives the value
// back. The real-IP choice must read any header value without failing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/engine/realip.hpp"
#include "kiv/engine/vars.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  std::abort();  // escapes use upper-case digits only
}

std::string undo_default(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 3 >= line.size() || line[i + 1] != 'x') std::abort();
    out.push_back(static_cast<char>(hex_digit(line[i + 2]) * 16 + hex_digit(line[i + 3])));
    i += 3;
  }
  return out;
}

std::string undo_json(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') std::abort();  // a double quote is always escaped
    if (line[i] != '\\') {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 >= line.size()) std::abort();
    const char c = line[++i];
    switch (c) {
      case 'b':
        out.push_back('\b');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
      case '\\':
        out.push_back(c);
        break;
      case 'u':
        if (i + 4 >= line.size() || line[i + 1] != '0' || line[i + 2] != '0') std::abort();
        out.push_back(static_cast<char>(hex_digit(line[i + 3]) * 16 + hex_digit(line[i + 4])));
        i += 4;
        break;
      default:
        std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kiv::ir::LogEscape;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string line;
  kiv::engine::vars::escape_log_value(input, LogEscape::Default, line);
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || b == '"') std::abort();
  }
  if (undo_default(line) != input) std::abort();

  line.clear();
  kiv::engine::vars::escape_log_value(input, LogEscape::Json, line);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (static_cast<unsigned char>(line[i]) < 0x20) std::abort();
  }
  if (undo_json(line) != input) std::abort();

  bool visible = true;
  for (const char c : input) {
    const auto b = static_cast<unsigned char>(c);
    if (!((b >= 0x20 && b <= 0x7E) || b == '\t')) visible = false;
  }
  if (kiv::engine::vars::is_visible_text(input) != visible) std::abort();

  kiv::ir::RealIp config;
  config.trusted.push_back(kiv::ir::phase::IpCidr::of(kiv::common::IpAddr::v4({10, 0, 0, 0}), 8));
  const auto peer = kiv::common::IpAddr::v4({10, 1, 2, 3});
  for (const bool recursive : {false, true}) {
    config.recursive = recursive;
    (void)kiv::engine::realip::resolve(config, peer, input);
  }
  return 0;
}
