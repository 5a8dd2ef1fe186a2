#pragma once

// HTTP dates for the engine's headers, variables and listings. The server has one date
// implementation, shared with the protocol engine; this names it where engine code looks.

#include "kiv/common/http_date.hpp"

namespace kiv::engine::httpdate {

using common::http_date::assemble;
using common::http_date::Buffer;
using common::http_date::civil_from_days;
using common::http_date::CivilDate;
using common::http_date::days_from_civil;
using common::http_date::format;
using common::http_date::format_autoindex;
using common::http_date::format_iso8601;
using common::http_date::format_log;
using common::http_date::MAX_TEXT_BYTES;
using common::http_date::parse;

}  // namespace kiv::engine::httpdate
