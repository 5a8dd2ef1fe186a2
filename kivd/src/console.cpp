#include "console.hpp"

#include <unistd.h>

#include <cerrno>

namespace kivd {
namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void ProcessConsole::out(std::string_view text) { write_all(STDOUT_FILENO, text); }
void ProcessConsole::err(std::string_view text) { write_all(STDERR_FILENO, text); }

}  // namespace kivd
