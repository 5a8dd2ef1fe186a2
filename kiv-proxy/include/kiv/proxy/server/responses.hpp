#pragma once

// The responses request handling makes itself: an engine response turned into the client
// response (`build`), the standard answer of a bare status (`build_status`), and the 400
// answer of a request refused before the engine runs (`bad_request`). Each fills the
// connection's reused response in place, so that a warm connection allocates nothing for its
// headers; the body is handed over without a copy.

#include <cstdint>
#include <string_view>

#include "kiv/engine/response.hpp"
#include "kiv/http/message.hpp"

namespace kiv::proxy::server {

// `response` as the client gets it: its headers in order (names in lower case), then "server"
// with the signature and "content-length" with the body's length; the body taken over. A
// status outside 100-999, an invalid header name or a value with a control character gives a
// bare 500 instead: no header at all and an empty body.
void build(engine::response::EngineResponse response, http::Response& out);

// The engine's answer for a bare `status`: for 300 and above (except 304) the HTML error page
// of the status with "content-type: text/html"; no header and no body otherwise.
void build_status(std::uint16_t status, const engine::response::Presentation& presentation,
                  http::Response& out);

// 400 with the error page that names `detail` in its title and under its heading, and the
// headers "content-type: text/html" and "server".
void bad_request(std::string_view detail, http::Response& out);

}  // namespace kiv::proxy::server
