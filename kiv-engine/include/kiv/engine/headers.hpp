#pragma once

// Response header lists that the engine builds: owned (name, value) pairs in the order they
// are sent. A name may occur more than once; names compare without regard to ASCII case.

#include <string>
#include <utility>
#include <vector>

namespace kiv::engine {

using Header = std::pair<std::string, std::string>;
using HeaderList = std::vector<Header>;

}  // namespace kiv::engine
