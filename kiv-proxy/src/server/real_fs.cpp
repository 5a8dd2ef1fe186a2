#include "kiv/proxy/server/real_fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kiv::proxy::server {

using engine::phases::Stat;

Stat RealFs::stat_now(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Stat::not_found();
  const std::string terminated(path);
  struct stat st {};
  if (::stat(terminated.c_str(), &st) != 0) {
    return errno == EACCES ? Stat::forbidden() : Stat::not_found();
  }
  return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
}

asio::awaitable<Stat> RealFs::stat(std::string_view path) { co_return stat_now(path); }

asio::awaitable<bool> RealFs::is_executable(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) co_return false;
  const std::string terminated(path);
  struct stat st {};
  co_return ::stat(terminated.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(terminated.c_str(), X_OK) == 0;
}

}  // namespace kiv::proxy::server
