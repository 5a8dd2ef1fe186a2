#pragma once

// The request parameters of a FastCGI request: the engine's name-value pair stream, cut into
// PARAMS records.

#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/engine/fastcgi_params.hpp"

namespace kiv::proxy::fastcgi::params {

// A name or value too long for the record format: the request is not sent rather than sent
// with a length cut short.
struct TooLong {
  std::string_view name;  // the parameter's name (its first bytes when the name is the long part)
};

// Appends the PARAMS records that carry `stream`, then the empty PARAMS record that ends it.
void records(std::string& out, std::string_view stream);

// Appends the PARAMS records of `params` and the empty one: the records of its stream, made in
// place when the stream fits one record, as it nearly always does. Fails, appending nothing,
// when the engine left out a parameter too long for the record format.
kiv::Expected<void, TooLong> append(std::string& out, const engine::phases::FastCgiParams& params);

// append() with the parameter CONTENT_LENGTH given `value`: in the place of every one `params`
// holds (the first of them; the others are dropped), or after the others when it holds none.
kiv::Expected<void, TooLong> append_with_content_length(std::string& out,
                                                        const engine::phases::FastCgiParams& params,
                                                        std::string_view value);

}  // namespace kiv::proxy::fastcgi::params
