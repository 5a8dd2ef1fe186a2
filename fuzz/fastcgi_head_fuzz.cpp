// The CGI head of a FastCGI application's output: finding its end, reading it and making the
// client's response from it must handle any bytes, and nothing the application sends may reach
// the client as a line the server did not mean to write.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiv/common/text.hpp"
#include "kiv/http/fields.hpp"
#include "kiv/proxy/fastcgi/cgi_headers.hpp"
#include "kiv/proxy/fastcgi/response.hpp"

namespace cgi = kiv::proxy::fastcgi::cgi_headers;
using kiv::common::iequals;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto end = cgi::find_end(input);
  // The one-pass reading that serves the usual whole head agrees with finding the end and then
  // reading the head, into storage reused from input to input as a serving thread reuses it.
  static cgi::Head reused;
  if (const auto whole = cgi::parse_whole(input, reused)) {
    if (!end || *whole != *end) std::abort();
    const auto general = cgi::parse(input.substr(0, *end));
    if (!general || general->status != reused.status || general->headers != reused.headers ||
        general->warnings != reused.warnings)
      std::abort();
  }
  if (!end) return 0;
  // A head is whole lines: it ends with the line feed of its blank line.
  if (*end == 0 || *end > size || input[*end - 1] != '\n') std::abort();

  const std::string_view bytes = input.substr(0, *end);
  const auto head = cgi::parse(bytes);
  if (!head) {
    if (head.error().message().empty()) std::abort();
    return 0;
  }
  if (bytes.size() > cgi::MAX_HEAD_BYTES) std::abort();
  if (head->status < 100 || head->status > 999) std::abort();
  for (const auto& [name, value] : head->headers) {
    if (name.empty() || iequals(name, "status")) std::abort();
    // Views into the head itself, never across a line break.
    if (name.data() < bytes.data() || value.data() + value.size() > bytes.data() + bytes.size())
      std::abort();
    if (name.find('\n') != std::string_view::npos || value.find('\n') != std::string_view::npos)
      std::abort();
  }

  const kiv::ir::HeaderNames hidden{"x-hidden", "SET-COOKIE"};
  const kiv::engine::HeaderList added{{"x-added", "1"}, {"Content-Type", "text/plain"}};
  kiv::http::Response response;
  (void)kiv::proxy::fastcgi::serve::build(*head, hidden, added, response);
  if (response.status != head->status) std::abort();
  for (std::size_t i = 0; i < response.headers.size(); ++i) {
    const kiv::http::HeaderField f = response.headers.at(i);
    if (!kiv::http::is_field_name(f.name) || !kiv::http::is_field_value(f.value)) std::abort();
    if (iequals(f.name, "content-length") || iequals(f.name, "transfer-encoding") ||
        iequals(f.name, "connection") || iequals(f.name, "keep-alive") ||
        iequals(f.name, "x-hidden"))
      std::abort();
  }
  return 0;
}
