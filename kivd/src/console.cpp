/*
 * Both methods hand the text straight to write_all on a standard descriptor and keep its result
 * only to discard it.
 */
#include "console.hpp"

#include <unistd.h>

#include "kiv/core/io.hpp"

namespace kivd {

void ProcessConsole::out(std::string_view text) {
  [[maybe_unused]] const auto written = kiv::core::write_all(STDOUT_FILENO, text);
}
void ProcessConsole::err(std::string_view text) {
  [[maybe_unused]] const auto written = kiv::core::write_all(STDERR_FILENO, text);
}

}  // namespace kivd
