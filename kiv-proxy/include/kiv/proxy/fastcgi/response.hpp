#pragma once

// The client's response made from a FastCGI application's parsed head: its status, the
// application's headers without the hidden ones and those the server frames itself, and the
// location's added headers.

#include <cstdint>
#include <optional>

#include "kiv/engine/headers.hpp"
#include "kiv/http/message.hpp"
#include "kiv/ir/location.hpp"
#include "kiv/proxy/fastcgi/cgi_headers.hpp"

namespace kiv::proxy::fastcgi::serve {

// Sets the status and headers of `out` (its body is the caller's). The application's
// transfer-encoding, connection, keep-alive and content-length headers never pass: the server
// frames the response itself. Returns the application's content length when it declared one
// valid length (every content-length value the same decimal number), for the caller to hold
// the body to.
std::optional<std::uint64_t> build(const cgi_headers::Head& head, const ir::HeaderNames& hidden,
                                   const engine::HeaderList& added, http::Response& out);

}  // namespace kiv::proxy::fastcgi::serve
