#include "config.hpp"

#include <fmt/format.h>

namespace kivd {

kiv::Expected<LoadedConfig, LoadFailure> load_validated(std::string_view program,
                                                        std::string_view conf_path) {
  // Temporary: the configuration reader is not part of this executable yet, so every action
  // that needs a configuration ends here.
  static_cast<void>(conf_path);
  return std::unexpected(
      LoadFailure{fmt::format("{}: configuration loading is not available yet\n", program)});
}

}  // namespace kivd
