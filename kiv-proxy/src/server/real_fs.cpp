#include "kiv/proxy/server/real_fs.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await a spawned task and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kiv::proxy::server {

using engine::phases::Stat;

// A descriptor the thread's cache keeps, its content when it is small and has been read, and
// the leases on it (the opened-file slot, answers sending it). It is freed, closing the file,
// once the cache has let go of it and its last lease has ended, which may be after the
// thread's end (a connection its loop outlived).
struct KeptFile {
  common::UniqueFd file;
  std::uint32_t leases = 0;
  bool dropped = false;
  bool has_bytes = false;
  std::string bytes;

  static void end_lease(void* keeper) noexcept {
    auto* kept = static_cast<KeptFile*>(keeper);
    if (--kept->leases != 0) return;
    if (kept->dropped) {
      delete kept;
    } else if (!kept->has_bytes && !kept->bytes.empty()) {
      // Bytes the cache stopped counting while an answer still sent them go with that answer,
      // so that the thread holds no more than its budget and the file may be kept again.
      std::string().swap(kept->bytes);
    }
  }
  http::FileLease lend() noexcept {
    ++leases;
    return http::FileLease(file.get(), this, &end_lease);
  }
};

namespace {

// The opened-file slot of this thread: the regular file the last lookup opened, when `fd`
// holds one; `file` owns it, or `lease` holds it open when it belongs to the descriptor cache.
// The path buffers stay with the thread, so that a lookup allocates nothing once they have
// grown to the length of the paths it sees.
struct Opened {
  std::string path;
  common::UniqueFd file;
  http::FileLease lease;
  KeptFile* kept_file = nullptr;
  int fd = -1;
  struct stat meta {};
  // The path being looked up, NUL-terminated for the system.
  std::string scratch;
};
thread_local Opened OPENED;

// Counted for tests on every thread that asks, the pool's included; relaxed, since only the
// total matters and a system call stands beside each count.
std::atomic<std::uint64_t> STATUS_QUERIES{0};
void count_query() noexcept { STATUS_QUERIES.fetch_add(1, std::memory_order_relaxed); }

// The bytes of content the thread's cache keeps; counted when the cache takes them and when it
// lets go of them (an answer still sending them holds them a little longer).
thread_local std::size_t KEPT_BYTES = 0;

// The cache lets go of `kept`.
void drop(KeptFile* kept) noexcept {
  if (kept == nullptr) return;
  if (kept->has_bytes) KEPT_BYTES -= kept->bytes.size();
  if (kept->leases == 0) {
    delete kept;
  } else {
    kept->dropped = true;
    kept->has_bytes = false;  // no later answer takes them
  }
}

// ---------------------------------------------------------------------------------------------
// Turns of the event loop
//
// A bump, posted to the loop, closes a turn. Asio's scheduler queues a handler posted from its
// own thread behind the marker of its wait for events, so the bump runs after the next wait and
// before the completions that wait brought. A bump that finds the cache used in its turn posts
// the next one at once, as the first handler queued after the wait: it then runs first after
// the following wait, before the handlers the turn it opened queued, and the turn numbers
// follow the waits exactly. The first bump after a quiet spell was posted in the middle of a
// turn, behind handlers that may run after the next wait: until it has run, nothing is reused
// (`armed` is false).
struct Turns {
  asio::io_context* loop = nullptr;
  std::uint64_t turn = 1;
  // Of the binding (unique in the process), so that a bump of an earlier loop is ignored.
  std::uint64_t generation = 0;
  bool pending = false;  // a bump is queued on `loop`
  bool armed = false;    // the turn began with a bump that ran first after its wait
  bool used = false;     // the cache was used in this turn
};
thread_local Turns TURNS;
std::atomic<std::uint64_t> NEXT_GENERATION{1};

void post_bump();

// The handler that closes a turn. Destroyed unrun (its loop shut down), it leaves the thread
// without a pending bump, so that the next use posts one again.
class Bump {
 public:
  explicit Bump(std::uint64_t generation) noexcept : generation_(generation) {}
  Bump(Bump&& other) noexcept : generation_(std::exchange(other.generation_, 0)) {}
  Bump& operator=(Bump&&) = delete;
  ~Bump() {
    if (generation_ != 0 && generation_ == TURNS.generation) {
      ++TURNS.turn;
      TURNS.pending = false;
      TURNS.armed = false;
    }
  }

  void operator()() noexcept {
    const std::uint64_t generation = std::exchange(generation_, 0);
    if (generation != TURNS.generation) return;
    ++TURNS.turn;
    if (TURNS.used) {
      TURNS.used = false;
      TURNS.armed = true;
      post_bump();
    } else {
      // A quiet turn: the loop may now wait without a handler queued.
      TURNS.armed = false;
      TURNS.pending = false;
    }
  }

 private:
  std::uint64_t generation_;
};

// Unbinds the thread from its loop when the loop goes, so that no bump is posted to it after.
class TurnService final : public asio::execution_context::service {
 public:
  using key_type = TurnService;
  static inline asio::execution_context::id id;

  explicit TurnService(asio::io_context& loop)
      : asio::execution_context::service(loop), loop_(&loop) {}
  ~TurnService() override { forget(); }

 private:
  void shutdown() override { forget(); }
  void forget() noexcept {
    Turns& t = TURNS;
    if (t.loop != loop_) return;
    t.loop = nullptr;
    t.generation = 0;
    ++t.turn;
    t.pending = false;
    t.armed = false;
    t.used = false;
  }

  asio::io_context* loop_;
};

void post_bump() {
  TURNS.pending = true;
  asio::post(*TURNS.loop, Bump(TURNS.generation));
}

// The turn whose outcomes this lookup may reuse, 0 for none; notes the use of the cache.
std::uint64_t reuse_turn() {
  Turns& t = TURNS;
  if (t.loop == nullptr) return 0;
  t.used = true;
  if (!t.pending) post_bump();
  return t.armed ? t.turn : 0;
}

// Whether an outcome taken in turn `taken` (0: none) may be reused in turn `now`.
bool same_turn(std::uint64_t taken, std::uint64_t now) noexcept {
  return taken != 0 && taken == now;
}

// ---------------------------------------------------------------------------------------------
// The cache of outcomes

// One outcome the thread keeps, on the list from most to least recently used.
struct Entry {
  std::string path;
  Stat outcome = Stat::not_found();
  // A kept regular file, with the status it was kept under.
  KeptFile* file = nullptr;
  struct stat meta {};
  std::uint64_t turn = 0;  // the turn whose status this is; 0 when no turn may reuse it
  Entry* newer = nullptr;
  Entry* older = nullptr;

  void release_file() noexcept {
    drop(file);
    file = nullptr;
  }
};

struct ViewHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct FileCache {
  std::array<Entry, FILE_CACHE_ENTRIES> entries;
  std::size_t used = 0;
  // The keys view the paths of the entries, which stay put while indexed.
  std::unordered_map<std::string_view, Entry*, ViewHash, std::equal_to<>> index;
  Entry* newest = nullptr;
  Entry* oldest = nullptr;

  FileCache() { index.reserve(FILE_CACHE_ENTRIES); }
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;
  ~FileCache() {
    for (Entry& e : entries) e.release_file();
  }

  Entry* find(std::string_view path) {
    const auto it = index.find(path);
    if (it == index.end()) return nullptr;
    touch(*it->second);
    return it->second;
  }

  void unlink(Entry& e) noexcept {
    (e.newer != nullptr ? e.newer->older : newest) = e.older;
    (e.older != nullptr ? e.older->newer : oldest) = e.newer;
    e.newer = e.older = nullptr;
  }
  void push_newest(Entry& e) noexcept {
    e.older = newest;
    e.newer = nullptr;
    (newest != nullptr ? newest->newer : oldest) = &e;
    newest = &e;
  }
  void touch(Entry& e) noexcept {
    if (newest == &e) return;
    unlink(e);
    push_newest(e);
  }

  // A fresh entry for `path`, the least recently used one's when all are taken.
  Entry& insert(std::string_view path) {
    Entry* e = nullptr;
    if (used < entries.size()) {
      e = &entries[used++];
    } else {
      e = oldest;
      unlink(*e);
      index.erase(std::string_view(e->path));
      // Its descriptor goes, once the leases on it have ended.
      e->release_file();
    }
    e->path.assign(path);
    e->outcome = Stat::not_found();
    e->turn = 0;
    index.emplace(std::string_view(e->path), e);
    push_newest(*e);
    return *e;
  }

  // Makes room for `bytes` more bytes of content: the least recently used entries give theirs
  // up, `keep`'s excepted. False when there is not room even so.
  bool room_for(std::size_t bytes, const KeptFile* keep) noexcept {
    if (bytes > SMALL_BODY_BUDGET_BYTES) return false;
    for (Entry* e = oldest; e != nullptr && KEPT_BYTES + bytes > SMALL_BODY_BUDGET_BYTES;
         e = e->newer) {
      KeptFile* kept = e->file;
      if (kept == nullptr || kept == keep || !kept->has_bytes) continue;
      KEPT_BYTES -= kept->bytes.size();
      kept->has_bytes = false;
      // An answer sending them still holds them, and they go with the kept file; otherwise
      // their storage goes now, and a later answer may keep them again.
      if (kept->leases == 0) std::string().swap(kept->bytes);
    }
    return KEPT_BYTES + bytes <= SMALL_BODY_BUDGET_BYTES;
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
void fill_slot(std::string_view path, common::UniqueFd owned, http::FileLease lease, KeptFile* kept,
               const struct stat& meta) {
  // The previous record goes, closing its file or ending its lease.
  OPENED.path.assign(path);
  OPENED.fd = owned ? owned.get() : lease.fd();
  OPENED.file = std::move(owned);
  OPENED.lease = std::move(lease);
  OPENED.kept_file = kept;
  OPENED.meta = meta;
}

Stat refusal(int err) noexcept {
  return err == EACCES || err == EPERM ? Stat::forbidden() : Stat::not_found();
}

// What the system says a path is, asked on whichever thread runs the lookup (the serving one,
// or a pool thread): no state of the thread is touched.
struct Probe {
  Stat outcome = Stat::not_found();
  // The kept file whose status was given is still what the path names, unchanged.
  bool unchanged = false;
  // A regular file, opened, with its status.
  common::UniqueFd file;
  struct stat meta {};
  // The outcome came from a shortage of this process or system (descriptors, memory), not
  // from the file: it answers this request only.
  bool fleeting = false;
};

bool shortage(int err) noexcept { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// `path` is NUL-terminated and holds no other NUL. `known`: the status of a file the cache
// keeps for the path, which a stat then checks before anything is opened.
Probe probe(const char* path, std::size_t length, const struct stat* known) {
  Probe out;
  if (length > 0 && path[length - 1] == '/') {
    struct stat st {};
    count_query();
    if (::stat(path, &st) != 0) {
      out.outcome = refusal(errno);
      out.fleeting = shortage(errno);
      return out;
    }
    out.outcome = S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
    return out;
  }
  if (known != nullptr) {
    struct stat st {};
    count_query();
    if (::stat(path, &st) == 0 && unchanged(*known, st)) {
      out.outcome = Stat::file();
      out.unchanged = true;
      out.meta = st;
      return out;
    }
    // Replaced, removed or changed: it is opened anew below, as if never kept.
  }
  // Non-blocking, so that a named pipe without a writer answers at once instead of holding
  // the thread; reads of regular files do not heed the flag.
  count_query();
  common::UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    out.outcome = refusal(errno);
    out.fleeting = shortage(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    out.fleeting = shortage(errno);
    return out;
  }
  if (S_ISREG(st.st_mode)) {
    out.outcome = Stat::file();
    out.file = std::move(file);
    out.meta = st;
    return out;
  }
  out.outcome = S_ISDIR(st.st_mode) ? Stat::directory() : Stat::file();
  return out;
}

// The outcome of an entry reused within its turn; a kept file goes to the slot.
Stat answer_entry(std::string_view path, Entry& e) {
  if (e.file != nullptr) fill_slot(path, common::UniqueFd(), e.file->lend(), e.file, e.meta);
  return e.outcome;
}

// Puts what `p` found for `path` in the cache (in `e` when the path has an entry), reusable in
// `turn`, and a regular file in the slot.
Stat settle(std::string_view path, Entry* e, Probe p, std::uint64_t turn) {
  if (p.unchanged && e != nullptr && e->file != nullptr) {
    e->turn = turn;
    return answer_entry(path, *e);
  }
  if (p.fleeting) {
    if (e != nullptr) e->turn = 0;
    return p.outcome;
  }
  if (e == nullptr) e = &FILE_CACHE.insert(path);
  e->release_file();
  e->outcome = p.outcome;
  e->turn = turn;
  if (!p.file) return p.outcome;
  // Only small files are kept: a large one costs little to open beside what it takes to send,
  // and a removed file that a descriptor keeps holds its disk space. A large one's outcome is
  // kept all the same; its answer opens it.
  if (p.meta.st_size > static_cast<off_t>(MAX_KEPT_FILE_BYTES)) {
    fill_slot(path, std::move(p.file), http::FileLease(), nullptr, p.meta);
    return p.outcome;
  }
  e->file = new KeptFile();
  e->file->file = std::move(p.file);
  e->meta = p.meta;
  return answer_entry(path, *e);
}

}  // namespace

common::UniqueFd TakenFile::take_owned() noexcept {
  if (file) return std::move(file);
  if (!lease) return common::UniqueFd();
  common::UniqueFd copy = duplicate();
  lease = http::FileLease();
  kept_file = nullptr;
  return copy;
}

common::UniqueFd TakenFile::duplicate() const noexcept {
  // A duplicate shares the kept descriptor's file position, which no reader of a body uses:
  // they all read at explicit offsets.
  if (!lease) return common::UniqueFd();
  return common::UniqueFd(::fcntl(lease.fd(), F_DUPFD_CLOEXEC, 0));
}

http::Body TakenFile::region(std::uint64_t offset, std::uint64_t length) noexcept {
  if (file) return http::file_region(std::move(file), offset, length);
  return http::file_region(std::move(lease), offset, length);
}

std::optional<http::Body> TakenFile::kept_body(std::uint64_t size) noexcept {
  if (kept_file == nullptr || !lease || !kept_file->has_bytes || kept_file->bytes.size() != size) {
    return std::nullopt;
  }
  return http::borrowed(kept_file->bytes, kept_file->lend());
}

bool TakenFile::body_keepable(std::uint64_t size) const noexcept {
  const KeptFile* kept = kept_file;
  if (kept == nullptr || !lease || kept->dropped) return false;
  if (kept->has_bytes) return kept->bytes.size() == size;
  // Bytes given up while an answer was sending them stay as they are until it is done.
  if (!kept->bytes.empty()) return false;
  // Only the whole file as its kept status gives it: a file that shrank since is read again.
  if (size > MAX_SMALL_BODY_BYTES || static_cast<off_t>(size) != meta.st_size) return false;
  // Nor a file changed moments ago: the file system stamps changes with a coarse clock, so a
  // writer still at work within the same tick would leave the status as it is while the bytes
  // read change; kept, such a torn read would be sent until the file changed again.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return meta.st_ctim.tv_sec <= now.tv_sec - SMALL_BODY_SETTLED_SECS;
}

void TakenFile::remember(std::string_view bytes) {
  KeptFile* kept = kept_file;
  if (kept == nullptr || kept->has_bytes || !body_keepable(bytes.size())) return;
  if (!FILE_CACHE.room_for(bytes.size(), kept)) return;
  kept->bytes.assign(bytes);
  kept->has_bytes = true;
  KEPT_BYTES += bytes.size();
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
  taken.kept_file = std::exchange(OPENED.kept_file, nullptr);
  OPENED.fd = -1;
  return taken;
}

void keep_opened(std::string_view path, TakenFile file) {
  KeptFile* kept = file.kept_file;
  fill_slot(path, std::move(file.file), std::move(file.lease), kept, file.meta);
}

void forget_opened() noexcept {
  OPENED.file.reset();
  OPENED.lease = http::FileLease();
  OPENED.kept_file = nullptr;
  OPENED.fd = -1;
}

bool already_opened(std::string_view path) noexcept { return OPENED.fd >= 0 && OPENED.path == path; }

void bind_file_turns(asio::io_context& loop) noexcept {
  Turns& t = TURNS;
  if (t.loop == &loop) return;
  // Another loop: whatever the earlier one had queued no longer counts.
  asio::use_service<TurnService>(loop);
  t.loop = &loop;
  t.generation = NEXT_GENERATION.fetch_add(1, std::memory_order_relaxed);
  ++t.turn;
  t.pending = false;
  t.armed = false;
  t.used = false;
}

std::uint64_t file_turn() noexcept { return TURNS.turn; }

void end_turn_reuse() noexcept {
  Turns& t = TURNS;
  if (!t.armed) return;
  // A new number for the rest of the turn, unarmed: nothing found so far is reused, nor is
  // anything found from here on. The bump already queued opens the next turn as usual.
  ++t.turn;
  t.armed = false;
}

std::uint64_t status_queries() noexcept { return STATUS_QUERIES.load(std::memory_order_relaxed); }

std::size_t kept_body_bytes() noexcept { return KEPT_BYTES; }

std::size_t kept_outcomes() noexcept { return FILE_CACHE.index.size(); }

Stat RealFs::lookup(std::string_view path, bool keep_open) {
  if (path.find('\0') != std::string_view::npos) return Stat::not_found();
  if (already_opened(path)) return Stat::file();
  const std::uint64_t turn = keep_open ? reuse_turn() : 0;
  Entry* e = keep_open ? FILE_CACHE.find(path) : nullptr;
  if (e != nullptr && same_turn(e->turn, turn)) return answer_entry(path, *e);
  OPENED.scratch.assign(path);
  const char* terminated = OPENED.scratch.c_str();
  if (!keep_open) {
    Probe p = probe(terminated, path.size(), nullptr);
    if (p.file) fill_slot(path, std::move(p.file), http::FileLease(), nullptr, p.meta);
    return p.outcome;
  }
  const struct stat* known = e != nullptr && e->file != nullptr ? &e->meta : nullptr;
  return settle(path, e, probe(terminated, path.size(), known), turn);
}

std::optional<Stat> RealFs::stat_now(std::string_view path) {
  if (!io_.is_inline()) {
    // An outcome of this turn answers at once under a pooled gate too.
    if (path.find('\0') != std::string_view::npos) return Stat::not_found();
    if (already_opened(path)) return Stat::file();
    const std::uint64_t turn = reuse_turn();
    Entry* e = FILE_CACHE.find(path);
    if (e != nullptr && same_turn(e->turn, turn)) return answer_entry(path, *e);
    return std::nullopt;
  }
  return lookup(path, true);
}

engine::Task<Stat> RealFs::stat(std::string_view path) {
  if (io_.is_inline()) co_return lookup(path, true);
  if (path.find('\0') != std::string_view::npos) co_return Stat::not_found();
  if (already_opened(path)) co_return Stat::file();
  const std::uint64_t asked_in = reuse_turn();
  Entry* e = FILE_CACHE.find(path);
  if (e != nullptr && same_turn(e->turn, asked_in)) co_return answer_entry(path, *e);
  // The question goes to the pool with the status of the file kept for the path, if any; the
  // file itself stays here. A call given up drops what it opened, and so closes it.
  std::optional<struct stat> known;
  if (e != nullptr && e->file != nullptr) known = e->meta;
  auto job = [owned = std::string(path), known]() {
    return probe(owned.c_str(), owned.size(), known ? &*known : nullptr);
  };
  auto answer = co_await io_.run_sync<engine::Executor>(std::move(job));
  if (!answer) {
    co_return Stat::unavailable_with(answer.error() == fileio::FileIoError::Overloaded ? 503 : 500);
  }
  // The status was taken after the question was asked, so the requests of the turn that asked
  // may reuse it; those of a later turn may not, whatever turn it comes back in. The entry may
  // have changed meanwhile (the caller keeps `path` until this answers).
  Entry* now = FILE_CACHE.find(path);
  const std::uint64_t turn = TURNS.armed && TURNS.turn == asked_in ? asked_in : 0;
  if (answer->unchanged &&
      (now == nullptr || now->file == nullptr || !unchanged(now->meta, answer->meta))) {
    // The file it vouched for is no longer kept: the answer opens the path itself.
    co_return answer->outcome;
  }
  co_return settle(path, now, std::move(*answer), turn);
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
