#include "kiv/proxy/server/real_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/any_io_executor.hpp>
#include <cerrno>
#include <string>
#include <utility>

namespace kiv::proxy::server {

using engine::phases::Stat;

namespace {

// The opened-file slot of this thread: the regular file the last lookup opened.
struct Opened {
  std::string path;
  common::UniqueFd file;
  struct stat meta {};
};
thread_local std::optional<Opened> OPENED;

Stat refusal(int err) noexcept {
  return err == EACCES || err == EPERM ? Stat::forbidden() : Stat::not_found();
}

}  // namespace

std::optional<TakenFile> take_opened(std::string_view path) {
  if (!OPENED || OPENED->path != path) return std::nullopt;
  TakenFile taken{std::move(OPENED->file), OPENED->meta};
  OPENED.reset();
  return taken;
}

void forget_opened() noexcept { OPENED.reset(); }

bool already_opened(std::string_view path) noexcept { return OPENED && OPENED->path == path; }

Stat RealFs::lookup(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Stat::not_found();
  if (!path.empty() && path.back() == '/') {
    const std::string terminated(path);
    struct stat st {};
    if (::stat(terminated.c_str(), &st) != 0) return refusal(errno);
    return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
  }
  if (already_opened(path)) return Stat::file();
  std::string terminated(path);
  // Non-blocking, so that a named pipe without a writer answers at once instead of holding
  // the thread; reads of regular files do not heed the flag.
  common::UniqueFd file(::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return refusal(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Stat::not_found();
  if (S_ISREG(st.st_mode)) {
    // The previous record goes, closing its file; the path's buffer is reused.
    OPENED.emplace(Opened{std::move(terminated), std::move(file), st});
    return Stat::file();
  }
  return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
}

asio::awaitable<Stat> RealFs::stat(std::string_view path) {
  if (io_.is_inline()) co_return lookup(path);
  auto job = [owned = std::string(path)]() { return lookup(owned); };
  auto answer = co_await io_.run_sync<asio::any_io_executor>(std::move(job));
  if (!answer) {
    co_return Stat::unavailable_with(answer.error() == fileio::FileIoError::Overloaded ? 503 : 500);
  }
  co_return *answer;
}

asio::awaitable<bool> RealFs::is_executable(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) co_return false;
  const std::string terminated(path);
  struct stat st {};
  co_return ::stat(terminated.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::access(terminated.c_str(), X_OK) == 0;
}

}  // namespace kiv::proxy::server
