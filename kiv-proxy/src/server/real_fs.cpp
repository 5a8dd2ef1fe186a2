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

// The opened-file slot of this thread: the regular file the last lookup opened, when `file`
// holds one. The path buffers stay with the thread, so that a lookup allocates nothing once
// they have grown to the length of the paths it sees.
struct Opened {
  std::string path;
  common::UniqueFd file;
  struct stat meta {};
  // The path being looked up, NUL-terminated for the system; swapped with `path` when the
  // lookup fills the slot.
  std::string scratch;
};
thread_local Opened OPENED;

// `path` as a NUL-terminated string in this thread's scratch buffer.
const char* terminated(std::string_view path) {
  OPENED.scratch.assign(path);
  return OPENED.scratch.c_str();
}

Stat refusal(int err) noexcept {
  return err == EACCES || err == EPERM ? Stat::forbidden() : Stat::not_found();
}

}  // namespace

std::optional<TakenFile> take_opened(std::string_view path) {
  if (!already_opened(path)) return std::nullopt;
  return TakenFile{std::move(OPENED.file), OPENED.meta};
}

void keep_opened(std::string_view path, TakenFile file) {
  OPENED.path.assign(path);
  OPENED.file = std::move(file.file);
  OPENED.meta = file.meta;
}

void forget_opened() noexcept { OPENED.file.reset(); }

bool already_opened(std::string_view path) noexcept { return OPENED.file && OPENED.path == path; }

Stat RealFs::lookup(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Stat::not_found();
  if (!path.empty() && path.back() == '/') {
    struct stat st {};
    if (::stat(terminated(path), &st) != 0) return refusal(errno);
    return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
  }
  if (already_opened(path)) return Stat::file();
  // Non-blocking, so that a named pipe without a writer answers at once instead of holding
  // the thread; reads of regular files do not heed the flag.
  common::UniqueFd file(::open(terminated(path), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return refusal(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Stat::not_found();
  if (S_ISREG(st.st_mode)) {
    // The previous record goes, closing its file.
    OPENED.path.swap(OPENED.scratch);
    OPENED.file = std::move(file);
    OPENED.meta = st;
    return Stat::file();
  }
  return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
}

std::optional<Stat> RealFs::stat_now(std::string_view path) {
  if (!io_.is_inline()) return std::nullopt;
  return lookup(path);
}

engine::Task<Stat> RealFs::stat(std::string_view path) {
  if (io_.is_inline()) co_return lookup(path);
  // The lookup fills the slot of the pool thread it runs on, which no request reads: what it
  // opened comes back with the answer, for this thread's slot. A call given up drops it, and
  // so closes the file.
  struct Answer {
    Stat stat;
    std::optional<TakenFile> opened;
  };
  auto job = [owned = std::string(path)]() {
    Answer out{lookup(owned), std::nullopt};
    if (out.stat.is_file()) out.opened = take_opened(owned);
    return out;
  };
  auto answer = co_await io_.run_sync<engine::Executor>(std::move(job));
  if (!answer) {
    co_return Stat::unavailable_with(answer.error() == fileio::FileIoError::Overloaded ? 503 : 500);
  }
  // The caller keeps `path` until this answers.
  if (answer->opened) keep_opened(path, std::move(*answer->opened));
  co_return answer->stat;
}

std::optional<bool> RealFs::is_executable_now(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string terminated(path);
  struct stat st {};
  return ::stat(terminated.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(terminated.c_str(), X_OK) == 0;
}

engine::Task<bool> RealFs::is_executable(std::string_view path) {
  co_return *is_executable_now(path);
}

}  // namespace kiv::proxy::server
