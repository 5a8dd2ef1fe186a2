/*
 * Turns answers into HTTP responses. build copies an engine answer's status, headers and body into
 * the caller's response, build_status first has the engine make the standard answer and passes it
 * on to build, and bad_request fills in its 400 page directly. Each path starts by resetting the
 * response, so nothing of an earlier answer stays.
 */
#include "kiv/proxy/server/responses.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::server {
namespace {

void bare_500(http::Response& out) {
  out.reset();
  out.status = 500;
}

}  // namespace

void build(engine::response::EngineResponse response, http::Response& out) {
  out.reset();
  // A status that is not three digits, such as 99 or 1000, ends as the bare 500.
  if (response.status < 100 || response.status > 999) return bare_500(out);
  out.status = response.status;
  // Names go in lower case; most arrive so already and are added as they stand.
  std::string lowered;
  for (const auto& [name, value] : response.headers) {
    // One bad field gives up the whole answer: bare_500 resets the response again, so the headers
    // added before it go too.
    if (!http::is_field_name(name) || !http::is_field_value(value)) return bare_500(out);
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
  // The loop borrows names and values from this list, so it is given up only afterwards.
  engine::response::give_back_headers(std::move(response.headers));
  out.headers.add("server", signature());
  // Twenty digits hold the largest 64-bit size, 18446744073709551615.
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
