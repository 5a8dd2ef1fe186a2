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
// the blocking pool hands what it opened back with its answer, and the serving thread puts it
// in its own slot. The slot is a
// shortcut only: the serving core empties it when each request starts (`forget_opened`), and
// an answer that finds no file for its path opens it itself.
//
// Each serving thread keeps what its lookups found, in a cache of its own keyed by the full
// path (FILE_CACHE_ENTRIES entries, the least recently used out): the outcome (a file, a
// directory, not found, forbidden), and for a regular file of at most MAX_KEPT_FILE_BYTES its
// status and its open descriptor. An outcome is reused without asking the system again only by
// lookups of the same turn of the thread's event loop (from one wait for events to the next):
// requests of one turn arrived together, so a change on disk is concurrent with all of them.
// A lookup of a later turn asks afresh: a kept file costs a `stat` of its path, which must show
// the same file unchanged (same device and inode, type and permissions, owner, size, link
// count, and modification and change times to the nanosecond) for its descriptor to be taken;
// anything else opens the path anew. Turns are told apart by a bump posted to the loop on the
// first use of the cache in a turn (see `bind_file_turns`); a thread whose loop is not bound
// never reuses an outcome. Input the turn takes without a wait may have come after its answers
// went out: `end_turn_reuse` stops the reuse for the rest of the turn. Under a pooled gate the
// question goes to the pool and its answer fills the same cache, reusable only when it comes
// back within the turn that asked.
//
// A regular file of at most MAX_SMALL_BODY_BYTES also keeps its whole content with its kept
// descriptor once an answer has read it, unless it changed within SMALL_BODY_SETTLED_SECS
// (SMALL_BODY_BUDGET_BYTES per thread, the oldest entries giving theirs up first): as the bytes
// belong to the descriptor's entry, which a changed status replaces, an answer whose lookup took
// the kept file sends them without a read.
//
// A kept descriptor is lent, not handed over: the opened-file slot and every answer that sends
// it (or its kept bytes) hold a lease, and a descriptor the cache lets go of closes when its
// last lease ends, so an answer sends it as a file region without a descriptor of its own.

#include <sys/stat.h>

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kiv/common/unique_fd.hpp"
#include "kiv/engine/services.hpp"
#include "kiv/engine/task.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/server/fileio.hpp"

namespace kiv::proxy::server {

// The lookup outcomes one serving thread keeps (and so at most the descriptors it keeps open).
inline constexpr std::size_t FILE_CACHE_ENTRIES = 256;
// The largest file whose descriptor is kept: the largest that is answered from memory.
inline constexpr std::size_t MAX_KEPT_FILE_BYTES = 256 * 1024;
// The largest file whose content is kept with its descriptor.
inline constexpr std::size_t MAX_SMALL_BODY_BYTES = 64 * 1024;
// The most bytes of file content one serving thread's cache keeps.
inline constexpr std::size_t SMALL_BODY_BUDGET_BYTES = 4 * 1024 * 1024;
// How long ago a file must have last changed (in whole seconds of its change time) for its
// content to be kept: what is read of a file being written is not.
inline constexpr std::int64_t SMALL_BODY_SETTLED_SECS = 2;

struct KeptFile;

// A regular file that a lookup opened, moved out of the slot: either owned (`file`, closed by
// its owner) or kept by the thread's descriptor cache (`lease`, open for as long as the lease
// is held; never closed by its holder). Used on the thread that took it.
struct TakenFile {
  common::UniqueFd file;
  http::FileLease lease;
  struct stat meta {};
  // The cache's record of the kept file, for as long as `lease` is held.
  KeptFile* kept_file = nullptr;

  int fd() const noexcept { return file ? file.get() : lease.fd(); }
  bool kept() const noexcept { return !file && static_cast<bool>(lease); }
  // The body of `length` bytes from `offset`, sent by the connection itself, holding the file
  // (its own, or the lease on the kept one): no descriptor is opened or duplicated.
  http::Body region(std::uint64_t offset, std::uint64_t length) noexcept;
  // A descriptor the caller owns and may hold as long as it likes: the owned one, or a
  // duplicate of the kept one (invalid when that fails), whose file position it shares, so
  // read it at explicit offsets only.
  common::UniqueFd take_owned() noexcept;
  // A descriptor of the caller's own as take_owned gives, leaving this record as it is.
  common::UniqueFd duplicate() const noexcept;
  // The whole content of the kept file when the cache holds it (`size` bytes), as a body that
  // borrows it under a lease of its own.
  std::optional<http::Body> kept_body(std::uint64_t size) noexcept;
  // Whether the cache holds the kept file's content (`size` bytes), or would keep it once an
  // answer has read it whole (the budget aside).
  bool body_keepable(std::uint64_t size) const noexcept;
  // Keeps `bytes`, the whole content of the kept file as read for an answer, for later answers
  // of the same file, when it is small enough and the thread's budget has room.
  void remember(std::string_view bytes);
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

// Makes `loop`, the event loop of the calling thread, tell the turns of this thread's file
// lookups apart; called by the serving core when a request starts, so that a lookup costs no
// search for the loop. Lookups on a thread without a bound loop never reuse an outcome.
void bind_file_turns(asio::io_context& loop) noexcept;
// The number of the calling thread's current turn (1 at first; it only grows).
std::uint64_t file_turn() noexcept;
// Ends the reuse of what the calling thread's lookups found so far in this turn: input taken
// without a wait for events (a connection accepted straight after another) may have arrived
// after the turn began, even after answers it sent, so lookups made for it ask afresh. The
// next turn reuses again.
void end_turn_reuse() noexcept;
// The status queries (`stat`, or `open` with `fstat`) that lookups have made on any thread:
// the seam through which tests count what the cache saves.
std::uint64_t status_queries() noexcept;
// The bytes of file content the calling thread's cache keeps.
std::size_t kept_body_bytes() noexcept;
// The lookup outcomes the calling thread's cache holds.
std::size_t kept_outcomes() noexcept;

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
  // `keep_open`, the thread's cache answers it or keeps its outcome.
  static engine::phases::Stat lookup(std::string_view path, bool keep_open = false);

  const fileio::FileIo& io() const noexcept { return io_; }

 private:
  fileio::FileIo io_;
};

}  // namespace kiv::proxy::server
