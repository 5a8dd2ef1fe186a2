#pragma once

#include <string_view>

namespace kiv::http {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"). The text is formatted
// at most once per second per thread and stays valid until the calling thread asks again.
std::string_view http_date_now() noexcept;

// Formats `unix_seconds` as an HTTP date into `out` (29 bytes), by the server's one date
// formatter (kiv/common/http_date.hpp). The text has room for a four-digit year only, so a
// time before the year 1000 or after 9999 is written as the nearest time that has one.
void format_http_date(long long unix_seconds, char (&out)[29]) noexcept;

}  // namespace kiv::http
