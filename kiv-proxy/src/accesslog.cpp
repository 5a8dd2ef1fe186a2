#include "kiv/proxy/accesslog.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "kiv/common/quoted.hpp"
#include "kiv/core/privfile.hpp"

namespace kiv::proxy::accesslog {
namespace {

using Executor = AccessLogs::Executor;

IoError with_what(std::string_view what, std::string_view path, IoError error) {
  return std::move(error).with_context(std::string(what) + " " + common::to_text_lossy(path));
}

// The buffered writers of the process, of every generation still alive, for the flush at exit.
// Lock order: this lock, then a writer's slots_lock_, then a slot's lock.
struct LiveSinks {
  std::mutex lock;  // guards sinks
  std::vector<Sink*> sinks;
};

// Never destroyed: the exit flush and the writers of threads that outlive the main thread may
// still reach it while the process's static objects go.
LiveSinks& live_sinks() {
  static LiveSinks* const live = new LiveSinks;
  return *live;
}

// Set by flush_for_exit: from then on a line is written as soon as it is appended.
std::atomic<bool> WRITE_THROUGH{false};

std::atomic<std::uint64_t> NEXT_SINK_ID{1};

bool is_regular_file(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

asio::awaitable<void, Executor> flush_every(std::shared_ptr<const AccessLogs> logs,
                                            std::chrono::milliseconds period) {
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      timer(co_await asio::this_coro::executor);
  for (;;) {
    logs->flush_all();
    timer.expires_after(period);
    // Only the end of the event loop stops the timer, and with it this task.
    (void)co_await timer.async_wait(
        asio::experimental::as_tuple(asio::use_awaitable_t<Executor>{}));
  }
}

}  // namespace

// The lines one thread has appended to one writer and not written out yet. The writer owns its
// slots; the thread that appends keeps a share in its own list (below), to find its slot
// without a lock and to write it out when the thread ends, even when that comes after the
// writer went. Only the owning thread appends; the lock is for the few who may write a slot
// out in its stead (the writer going, the exit flush), so the owner normally takes it
// uncontended.
struct Sink::Slot {
  Sink* const sink;  // valid while `gone` is false, read under `lock`
  std::mutex lock;   // guards buffer and gone
  std::string buffer;
  std::atomic<bool> gone{false};  // the writer has gone: nothing more is written through it

  explicit Slot(Sink* owner) : sink(owner) {}
};

namespace {

// The slots of the calling thread, one per writer it has appended to. A thread touches a few
// writers, so a short list searched in order finds them; entries of writers that went are
// dropped when the thread next meets a new writer.
class ThreadSlots {
 public:
  ThreadSlots() = default;
  ThreadSlots(const ThreadSlots&) = delete;
  ThreadSlots& operator=(const ThreadSlots&) = delete;

  // The thread ends: what it still holds is written out by it, as long as its writer lives,
  // and the memory of its buffers is given back (the writers keep their slots until they go).
  ~ThreadSlots() {
    for (Entry& entry : entries_) {
      Sink::Slot& slot = *entry.slot;
      const std::lock_guard guard(slot.lock);
      if (!slot.gone.load(std::memory_order_relaxed) && !slot.buffer.empty()) {
        slot.sink->write_slot_out(slot);
      }
      std::string().swap(slot.buffer);
    }
  }

  Sink::Slot* find(std::uint64_t sink_id) const noexcept {
    for (const Entry& entry : entries_) {
      if (entry.sink_id == sink_id) return entry.slot.get();
    }
    return nullptr;
  }

  void add(std::uint64_t sink_id, std::shared_ptr<Sink::Slot> slot) {
    std::erase_if(entries_,
                  [](const Entry& e) { return e.slot->gone.load(std::memory_order_acquire); });
    entries_.push_back(Entry{sink_id, std::move(slot)});
  }

 private:
  struct Entry {
    std::uint64_t sink_id;
    std::shared_ptr<Sink::Slot> slot;
  };
  std::vector<Entry> entries_;
};

thread_local ThreadSlots THREAD_SLOTS;

}  // namespace

Sink::Sink(std::string path, common::UniqueFd file, std::size_t buffer_bytes)
    : path_(std::move(path)),
      buffer_bytes_(buffer_bytes),
      id_(NEXT_SINK_ID.fetch_add(1, std::memory_order_relaxed)),
      file_(std::move(file)),
      one_write_at_a_time_(!is_regular_file(file_.get())) {
  if (buffer_bytes_ > 0) {
    LiveSinks& live = live_sinks();
    const std::lock_guard guard(live.lock);
    live.sinks.push_back(this);
  }
}

Sink::~Sink() {
  if (buffer_bytes_ > 0) {
    LiveSinks& live = live_sinks();
    const std::lock_guard guard(live.lock);
    std::erase(live.sinks, this);
  }
  // The last holder is going, so no thread appends any more; a thread that is ending may be
  // writing out its own slot, which its lock orders with this.
  const std::lock_guard guard(slots_lock_);
  for (const auto& slot : slots_) {
    const std::lock_guard slot_guard(slot->lock);
    write_slot_out(*slot);
    slot->gone.store(true, std::memory_order_release);
    std::string().swap(slot->buffer);
  }
}

void Sink::write_bytes(std::string_view bytes) {
  // A log write never fails a request: its error is ignored.
  if (!one_write_at_a_time_.load(std::memory_order_relaxed)) {
    (void)core::write_all(file_.get(), bytes);
    return;
  }
  const std::lock_guard guard(write_lock_);
  (void)core::write_all(file_.get(), bytes);
}

void Sink::write_slot_out(Slot& slot) {
  if (slot.buffer.empty()) return;
  write_bytes(slot.buffer);
  slot.buffer.clear();
}

Sink::Slot* Sink::find_own_slot() const noexcept { return THREAD_SLOTS.find(id_); }

Sink::Slot& Sink::own_slot() {
  if (Slot* slot = find_own_slot()) return *slot;
  // The thread's first line for this writer: the only time appending takes a shared lock.
  auto slot = std::make_shared<Slot>(this);
  slot->buffer.reserve(buffer_bytes_);
  {
    const std::lock_guard guard(slots_lock_);
    slots_.push_back(slot);
  }
  Slot& own = *slot;
  THREAD_SLOTS.add(id_, std::move(slot));
  return own;
}

void Sink::append_line(std::string_view line) {
  Slot& slot = own_slot();
  const std::lock_guard guard(slot.lock);
  slot.buffer.append(line);
  slot.buffer.push_back('\n');
  // Read under the slot's lock: the exit flush sets it before it takes this lock, so a line
  // either sees it or is written out by that flush.
  if (slot.buffer.size() >= buffer_bytes_ || WRITE_THROUGH.load(std::memory_order_relaxed)) {
    write_slot_out(slot);
  }
}

void Sink::write_now(std::initializer_list<std::string_view> parts) {
  // What this thread appended before comes first.
  flush();
  // Assembled on the stack, so that a line of usual length allocates nothing.
  fmt::basic_memory_buffer<char, 512> line;
  for (const std::string_view part : parts) line.append(part.data(), part.data() + part.size());
  write_bytes(std::string_view(line.data(), line.size()));
}

void Sink::flush() {
  Slot* slot = find_own_slot();
  if (slot == nullptr) return;
  const std::lock_guard guard(slot->lock);
  write_slot_out(*slot);
}

void Sink::write_out_every_thread() {
  const std::lock_guard guard(slots_lock_);
  for (const auto& slot : slots_) {
    const std::lock_guard slot_guard(slot->lock);
    write_slot_out(*slot);
  }
}

kiv::Expected<void, IoError> Sink::reopen(std::string_view what) {
  const std::lock_guard guard(reopen_lock_);
  // What this thread holds was meant for the file being replaced. Other threads' lines are
  // written by those threads, without waiting for this: whatever they hold now goes to the new
  // file, and nothing is lost either way.
  flush();
  auto file = core::privfile::open_append(path_);
  if (!file) return std::unexpected(with_what(what, path_, std::move(file).error()));
  const bool regular = is_regular_file(file->get());
  // Serialised before the switch when the new file needs it, and freed only after it.
  if (!regular) one_write_at_a_time_.store(true, std::memory_order_relaxed);
  int switched;
  do {
    switched = ::dup3(file->get(), file_.get(), O_CLOEXEC);
  } while (switched < 0 && errno == EINTR);
  if (switched < 0) {
    const IoError error = IoError::from_errno(errno);
    one_write_at_a_time_.store(!is_regular_file(file_.get()), std::memory_order_relaxed);
    return std::unexpected(with_what(what, path_, error));
  }
  if (regular) one_write_at_a_time_.store(false, std::memory_order_relaxed);
  return {};
}

Sink* LogFiles::find(std::string_view path) const noexcept {
  const auto found = by_path_.find(path);
  return found == by_path_.end() ? nullptr : found->second;
}

kiv::Expected<void, IoError> LogFiles::add(std::string_view what, std::string_view path,
                                           std::size_t buffer_bytes) {
  if (find(path) != nullptr) return {};
  auto file = core::privfile::open_append(path);
  if (!file) return std::unexpected(with_what(what, path, std::move(file).error()));
  auto sink = std::make_unique<Sink>(std::string(path), std::move(*file), buffer_bytes);
  by_path_.emplace(sink->path(), sink.get());
  sinks_.push_back(std::move(sink));
  return {};
}

kiv::Expected<void, IoError> LogFiles::reopen_all(std::string_view what) const {
  kiv::Expected<void, IoError> first;
  for (const auto& sink : sinks_) {
    auto reopened = sink->reopen(what);
    if (!reopened && first) first = std::move(reopened);
  }
  return first;
}

std::vector<const ir::AccessLog*> all_access_logs(const ir::IrConfig& model) {
  std::vector<const ir::AccessLog*> logs;
  for (const ir::AccessLog& log : model.globals.access_logs) logs.push_back(&log);
  for (const ir::Server& server : model.servers) {
    for (const ir::AccessLog& log : server.access_logs) logs.push_back(&log);
    for (const ir::Location& location : server.locations) {
      for (const ir::AccessLog& log : location.access_logs) logs.push_back(&log);
    }
  }
  return logs;
}

std::vector<const ir::ErrorLog*> all_error_logs(const ir::IrConfig& model) {
  std::vector<const ir::ErrorLog*> logs;
  for (const ir::Server& server : model.servers) {
    if (server.error_log) logs.push_back(&*server.error_log);
    for (const ir::Location& location : server.locations) {
      if (location.error_log) logs.push_back(&*location.error_log);
    }
  }
  return logs;
}

kiv::Expected<AccessLogs, IoError> AccessLogs::open(const ir::IrConfig& model) {
  AccessLogs logs;
  for (const ir::AccessLog* log : all_access_logs(model)) {
    KIV_TRY(logs.add("access_log", log->path, ACCESS_LOG_BUFFER_BYTES));
  }
  return logs;
}

void AccessLogs::write(std::string_view path, std::string_view line) const {
  if (Sink* sink = find(path)) sink->append_line(line);
}

void AccessLogs::flush_all() const {
  for (const auto& sink : sinks()) sink->flush();
}

void AccessLogs::spawn_flusher(std::shared_ptr<const AccessLogs> logs, const Executor& executor,
                               std::chrono::milliseconds period) {
  if (!logs || logs->empty()) return;
  asio::co_spawn(executor, flush_every(std::move(logs), period), asio::detached);
}

kiv::Expected<ErrorLogs, IoError> ErrorLogs::open(const ir::IrConfig& model) {
  ErrorLogs logs;
  for (const ir::ErrorLog* log : all_error_logs(model)) {
    if (log->off) continue;
    KIV_TRY(logs.add("error_log", log->path, 0));
  }
  return logs;
}

bool ErrorLogs::write(std::string_view path, std::string_view time,
                      std::string_view message) const {
  Sink* sink = find(path);
  if (sink == nullptr) return false;
  const fmt::format_int pid(static_cast<long long>(::getpid()));
  const std::string_view pid_text(pid.data(), pid.size());
  sink->write_now({time, " [error] ", pid_text, "#", pid_text, ": ", message, "\n"});
  return true;
}

void flush_for_exit() {
  LiveSinks& live = live_sinks();
  const std::lock_guard guard(live.lock);
  // Set before any slot is taken below, so that a thread's next line either sees it or had
  // been appended before its slot was written out here.
  WRITE_THROUGH.store(true, std::memory_order_relaxed);
  for (Sink* sink : live.sinks) sink->write_out_every_thread();
}

}  // namespace kiv::proxy::accesslog
