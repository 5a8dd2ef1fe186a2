#pragma once

// The request parameters of a FastCGI request: name-value pairs as one stream, cut into PARAMS
// records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"

namespace kiv::proxy::fastcgi::params {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Longest name or value the 4-byte length form can carry.
inline constexpr std::uint64_t MAX_LENGTH = (std::uint64_t{1} << 31) - 1;

// A name or value too long for the record format: the request is not sent rather than sent
// with a length cut short.
struct TooLong {
  std::string_view name;  // the parameter's name (its first bytes when the name is the long part)
};

// Appends `length` (at most MAX_LENGTH) in the 1-byte form below 128, else the 4-byte form.
void push_len(std::string& out, std::uint64_t length);

// The parameter stream of `pairs`, in order.
kiv::Expected<std::string, TooLong> encode(const Pairs& pairs);

// Appends the PARAMS records that carry `stream`, then the empty PARAMS record that ends it.
void records(std::string& out, std::string_view stream);

// Appends the PARAMS records of `pairs` and the empty one: the records of encode(pairs), made
// in place when the stream fits one record, as it nearly always does.
kiv::Expected<void, TooLong> append(std::string& out, const Pairs& pairs);

}  // namespace kiv::proxy::fastcgi::params
