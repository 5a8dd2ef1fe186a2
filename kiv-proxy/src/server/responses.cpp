#include "kiv/proxy/server/responses.hpp"

#include <array>
#include <charconv>
#include <string>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::server {
namespace {

// The characters of a header name (a token), as a table: checked for every header of every
// response.
constexpr std::array<bool, 256> TCHAR = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();

void bare_500(http::Response& out) {
  out.reset();
  out.status = 500;
}

}  // namespace

bool valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!TCHAR[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

void build(engine::response::EngineResponse response, http::Response& out) {
  out.reset();
  if (response.status < 100 || response.status > 999) return bare_500(out);
  out.status = response.status;
  // Names go in lower case; most arrive so already and are added as they stand.
  std::string lowered;
  for (const auto& [name, value] : response.headers) {
    if (!valid_header_name(name) || !valid_header_value(value)) return bare_500(out);
    bool lower = true;
    for (const char c : name) lower = lower && !(c >= 'A' && c <= 'Z');
    if (lower) {
      out.headers.add(name, value);
    } else {
      lowered.assign(name);
      for (char& c : lowered) c = common::ascii_lower(c);
      out.headers.add(lowered, value);
    }
  }
  out.headers.add("server", signature());
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, response.body.size()).ptr;
  out.headers.add("content-length",
                  std::string_view(digits, static_cast<std::size_t>(end - digits)));
  if (!response.body.empty()) out.body = http::full(std::move(response.body));
}

void build_status(std::uint16_t status, const engine::response::Presentation& presentation,
                  http::Response& out) {
  build(engine::response::respond(status, {}, std::nullopt, std::nullopt, presentation), out);
}

void bad_request(std::string_view detail, http::Response& out) {
  out.reset();
  out.status = 400;
  out.headers.add("content-type", "text/html");
  out.headers.add("server", signature());
  out.body = http::full(engine::response::error_page_with_reason(400, detail, signature()));
}

}  // namespace kiv::proxy::server
