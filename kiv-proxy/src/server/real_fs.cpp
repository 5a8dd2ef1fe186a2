#include "kiv/proxy/server/real_fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <cerrno>
#include <string>
#include <utility>

namespace kiv::proxy::server {

using engine::phases::Stat;

namespace {

// The opened-file slot of this thread: the regular file the last lookup opened, when `fd`
// holds one; `file` owns it, or `lease` holds it open when it belongs to the descriptor cache.
// The path buffers stay with the thread, so that a lookup allocates nothing once they have
// grown to the length of the paths it sees.
struct Opened {
  std::string path;
  common::UniqueFd file;
  http::FileLease lease;
  int fd = -1;
  struct stat meta {};
  // The path being looked up, NUL-terminated for the system; swapped with `path` when the
  // lookup fills the slot.
  std::string scratch;
};
thread_local Opened OPENED;

// A descriptor the thread's cache keeps, and the leases on it (the opened-file slot, answers
// sending it). It is freed, closing the file, once the cache has let go of it and its last
// lease has ended, which may be after the thread's end (a connection its loop outlived).
struct KeptFile {
  common::UniqueFd file;
  std::uint32_t leases = 0;
  bool dropped = false;

  static void end_lease(void* keeper) noexcept {
    auto* kept = static_cast<KeptFile*>(keeper);
    if (--kept->leases == 0 && kept->dropped) delete kept;
  }
  http::FileLease lend() noexcept {
    ++leases;
    return http::FileLease(file.get(), this, &end_lease);
  }
  // The cache lets go of `kept`.
  static void drop(KeptFile* kept) noexcept {
    if (kept == nullptr) return;
    if (kept->leases == 0) {
      delete kept;
    } else {
      kept->dropped = true;
    }
  }
};

// One slot of the thread's cache.
struct Kept {
  std::string path;
  KeptFile* file = nullptr;
  struct stat meta {};
  Kept() = default;
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept() { KeptFile::drop(file); }
  void reset() noexcept {
    KeptFile::drop(file);
    file = nullptr;
  }
};
struct FileCache {
  std::array<Kept, FILE_CACHE_SLOTS> slots;
  static std::size_t slot_of(std::string_view path) noexcept {
    return std::hash<std::string_view>{}(path) % FILE_CACHE_SLOTS;
  }
};
thread_local FileCache FILE_CACHE;

// Whether `now`, a stat of a kept file's path, shows the file it was kept as, with nothing
// changed that an fstat of the descriptor would show.
bool unchanged(const struct stat& kept, const struct stat& now) noexcept {
  return kept.st_dev == now.st_dev && kept.st_ino == now.st_ino && kept.st_mode == now.st_mode &&
         kept.st_uid == now.st_uid && kept.st_gid == now.st_gid &&
         kept.st_nlink == now.st_nlink && kept.st_size == now.st_size &&
         kept.st_mtim.tv_sec == now.st_mtim.tv_sec &&
         kept.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
         kept.st_ctim.tv_sec == now.st_ctim.tv_sec && kept.st_ctim.tv_nsec == now.st_ctim.tv_nsec;
}

// Fills the slot with a file of its own (`owned`) or one the cache keeps (`lease`).
void fill_slot(common::UniqueFd owned, http::FileLease lease, const struct stat& meta) {
  // The previous record goes, closing its file or ending its lease.
  OPENED.path.swap(OPENED.scratch);
  OPENED.fd = owned ? owned.get() : lease.fd();
  OPENED.file = std::move(owned);
  OPENED.lease = std::move(lease);
  OPENED.meta = meta;
}

// `path` as a NUL-terminated string in this thread's scratch buffer.
const char* terminated(std::string_view path) {
  OPENED.scratch.assign(path);
  return OPENED.scratch.c_str();
}

Stat refusal(int err) noexcept {
  return err == EACCES || err == EPERM ? Stat::forbidden() : Stat::not_found();
}

}  // namespace

common::UniqueFd TakenFile::take_owned() noexcept {
  if (file) return std::move(file);
  if (!lease) return common::UniqueFd();
  // A duplicate shares the kept descriptor's file position, which no reader of a body uses:
  // they all read at explicit offsets.
  common::UniqueFd copy(::fcntl(lease.fd(), F_DUPFD_CLOEXEC, 0));
  lease = http::FileLease();
  return copy;
}

http::Body TakenFile::region(std::uint64_t offset, std::uint64_t length) noexcept {
  if (file) return http::file_region(std::move(file), offset, length);
  return http::file_region(std::move(lease), offset, length);
}

std::optional<std::int64_t> valid_mtime(const struct stat& st) noexcept {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999999999) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::optional<TakenFile> take_opened(std::string_view path) {
  if (!already_opened(path)) return std::nullopt;
  TakenFile taken;
  taken.meta = OPENED.meta;
  taken.file = std::move(OPENED.file);
  taken.lease = std::move(OPENED.lease);
  OPENED.fd = -1;
  return taken;
}

void keep_opened(std::string_view path, TakenFile file) {
  OPENED.path.assign(path);
  OPENED.fd = file.fd();
  OPENED.file = std::move(file.file);
  OPENED.lease = std::move(file.lease);
  OPENED.meta = file.meta;
}

void forget_opened() noexcept {
  OPENED.file.reset();
  OPENED.lease = http::FileLease();
  OPENED.fd = -1;
}

bool already_opened(std::string_view path) noexcept { return OPENED.fd >= 0 && OPENED.path == path; }

Stat RealFs::lookup(std::string_view path, bool keep_open) {
  if (path.find('\0') != std::string_view::npos) return Stat::not_found();
  if (!path.empty() && path.back() == '/') {
    struct stat st {};
    if (::stat(terminated(path), &st) != 0) return refusal(errno);
    return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
  }
  if (already_opened(path)) return Stat::file();
  Kept* kept = keep_open ? &FILE_CACHE.slots[FileCache::slot_of(path)] : nullptr;
  if (kept != nullptr && kept->file != nullptr && kept->path == path) {
    struct stat st {};
    if (::stat(terminated(path), &st) == 0 && unchanged(kept->meta, st)) {
      fill_slot(common::UniqueFd(), kept->file->lend(), kept->meta);
      return Stat::file();
    }
    // Replaced, removed or changed: it is opened anew below, as if never kept.
    kept->reset();
  }
  // Non-blocking, so that a named pipe without a writer answers at once instead of holding
  // the thread; reads of regular files do not heed the flag.
  common::UniqueFd file(::open(terminated(path), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return refusal(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return Stat::not_found();
  if (S_ISREG(st.st_mode)) {
    // Only small files are kept: a large one costs little to open beside what it takes to send,
    // and a removed file that a descriptor keeps holds its disk space.
    if (kept != nullptr && st.st_size <= static_cast<off_t>(MAX_KEPT_FILE_BYTES)) {
      // The slot's earlier descriptor goes, once the leases on it (the opened-file slot's, an
      // answer still sending it) have ended.
      kept->reset();
      kept->path.assign(path);
      kept->file = new KeptFile{std::move(file)};
      kept->meta = st;
      fill_slot(common::UniqueFd(), kept->file->lend(), st);
    } else {
      fill_slot(std::move(file), http::FileLease(), st);
    }
    return Stat::file();
  }
  return S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
}

std::optional<Stat> RealFs::stat_now(std::string_view path) {
  if (!io_.is_inline()) return std::nullopt;
  return lookup(path, true);
}

engine::Task<Stat> RealFs::stat(std::string_view path) {
  if (io_.is_inline()) co_return lookup(path, true);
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
