#pragma once

// The file-system service of request handling: the engine asks it what a path names (for
// `try_files`, index files, the content phase and the file tests of `if`).
//
// Lifecycle: each `ProxyServer` holds one for its serving thread's engine passes; copies share
// its gate. Every lookup runs as one call through the listener's file-I/O gate.
//
// A lookup that had to open a regular file keeps it, with the status read from that very
// descriptor, in the calling thread's opened-file slot, so that the static-file answer serves
// the file the lookup examined without opening it again (`take_opened`). A lookup that runs on
// the blocking pool takes what it opened out of that pool thread's slot and hands it back with
// its answer, and the serving thread puts it in its own slot (`keep_opened`). The slot is a
// shortcut only: the serving core empties it when each request starts (`forget_opened`), and
// an answer that finds no file for its path opens it itself.
//
// With the inline gate, a serving thread also keeps the regular files its lookups opened open
// for later requests when they are small (`MAX_KEPT_FILE_BYTES`), in a small cache of its own
// (`FILE_CACHE_SLOTS` descriptors, one slot per path's hash, a newer path replacing the older).
// A later lookup of the same path takes the kept descriptor only when a `stat` of the path,
// made for that lookup, shows the same file unchanged: same device and inode (not replaced or
// removed), and the same type and permissions, owner, size, link count and modification and
// change times (nothing an `fstat` would show has changed). Its bytes are then read afresh
// from the descriptor. So a hit costs one `stat` where a miss costs an `open`, an `fstat` and
// a `close`, and no request that starts after a file changed can tell that its descriptor was
// kept. A kept descriptor is lent, not handed over: the opened-file slot and every answer
// that sends it hold a lease, and a descriptor the cache lets go of closes when its last lease
// ends, so an answer sends it as a file region without a descriptor of its own. The pooled
// gate keeps no descriptors: a read on the pool could outlast the request that took it.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include <optional>
#include <string_view>

#include "kiv/common/unique_fd.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/task.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/fileio.hpp"

namespace kiv::proxy::server {

// Descriptors the lookups of one serving thread keep open for later requests.
inline constexpr std::size_t FILE_CACHE_SLOTS = 64;
// The largest file whose descriptor is kept: the largest that is answered from memory.
inline constexpr std::size_t MAX_KEPT_FILE_BYTES = 256 * 1024;

// A regular file that a lookup opened, moved out of the slot: either owned (`file`, closed by
// its owner) or kept by the thread's descriptor cache (`lease`, open for as long as the lease
// is held; never closed by its holder). Used on the thread that took it.
struct TakenFile {
  common::UniqueFd file;
  http::FileLease lease;
  struct stat meta {};

  int fd() const noexcept { return file ? file.get() : lease.fd(); }
  bool kept() const noexcept { return !file && static_cast<bool>(lease); }
  // The body of `length` bytes from `offset`, sent by the connection itself, holding the file
  // (its own, or the lease on the kept one): no descriptor is opened or duplicated.
  http::Body region(std::uint64_t offset, std::uint64_t length) noexcept;
  // A descriptor the caller owns and may hold as long as it likes: the owned one, or a
  // duplicate of the kept one (invalid when that fails), whose file position it shares, so
  // read it at explicit offsets only.
  common::UniqueFd take_owned() noexcept;
};

// The modification time of `st` in whole seconds since 1970, when it is a valid time not
// earlier than 1970 (what answers show of a file); nothing otherwise.
std::optional<std::int64_t> valid_mtime(const struct stat& st) noexcept;

// The calling thread's record when it is for exactly `path` (byte for byte): the slot is
// emptied and the record handed over. Otherwise nothing, and the slot stays as it is.
std::optional<TakenFile> take_opened(std::string_view path);
// Puts `file`, opened for `path`, in the calling thread's slot, in place of what it held.
void keep_opened(std::string_view path, TakenFile file);
// Empties the calling thread's slot, closing a held file.
void forget_opened() noexcept;
// Whether the calling thread's slot holds a record for exactly `path`.
bool already_opened(std::string_view path) noexcept;

class RealFs final : public engine::phases::FileSystem {
 public:
  RealFs() = default;
  explicit RealFs(fileio::FileIo io) : io_(std::move(io)) {}

  // A path ending in "/": a directory, or a file for anything else that exists (nothing is
  // opened). Otherwise the path is opened read-only and its descriptor examined: a regular file
  // is kept in the slot, a directory or any other type is closed again. Forbidden when the
  // system refuses the permission, not found for every other failure (a path with a NUL byte
  // included); unavailable with 503 when the gate admitted no call in time, with 500 when the
  // call ran out of time. An inline gate answers at once; a pooled one must be waited for.
  std::optional<engine::phases::Stat> stat_now(std::string_view path) override;
  engine::Task<engine::phases::Stat> stat(std::string_view path) override;
  // A file this process may execute; answered at once.
  std::optional<bool> is_executable_now(std::string_view path) override;
  engine::Task<bool> is_executable(std::string_view path) override;

  // The lookup itself, on the calling thread (it fills that thread's slot). With
  // `keep_open`, a regular file's descriptor is taken from or kept in the thread's cache.
  static engine::phases::Stat lookup(std::string_view path, bool keep_open = false);

  const fileio::FileIo& io() const noexcept { return io_; }

 private:
  fileio::FileIo io_;
};

}  // namespace kiv::proxy::server
