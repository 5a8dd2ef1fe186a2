#pragma once

// The open access-log and request-time error-log files of one generation: one writer (`Sink`)
// per distinct path, shared by every serving thread.
//
// Lifecycle: `Prepared::load` opens them on the main thread before the generation serves, and
// every `ProxyServer` of the generation shares them; `Prepared::reopen_logs` reopens them in
// place on SIGUSR1. A writer lives as long as its generation or a connection of it, and writes
// out what is pending when it goes. A reload opens every file anew for the new generation, while
// the old one keeps writing to its own descriptors until it has drained.
//
// Access-log lines are gathered per writer and per thread, in a buffer of 32 KiB that only its
// thread fills and writes out, so that a request costs no system call and no serving thread
// waits for another's write: a thread's buffer is written out when a line fills it, on every
// tick of that thread's flusher (every 500 ms), when an accept loop on that thread stops, when
// the thread ends, when the writer goes, and once more for every generation when the process
// shuts down (`flush_for_exit`). Each write-out is one write of whole lines at the end of the
// file (opened for appending), so lines never interleave, and a thread's lines keep their order.
// Error-log lines are written at once, one write each.
//
// Writes to log files never fail a request: their errors are ignored.

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"
#include "kiv/ir/log.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::proxy::accesslog {

using core::IoError;

// What an access-log writer holds back before it writes.
inline constexpr std::size_t ACCESS_LOG_BUFFER_BYTES = 32768;
// How often a serving thread writes out what its generation's access logs hold.
inline constexpr std::chrono::milliseconds FLUSH_PERIOD{500};

// One open log file. Used from every serving thread and, for reopening and the exit flush, the
// main thread.
//
// The descriptor number stays the same for the writer's life: a reopen puts the new file
// behind it (dup3), so a write in progress finishes in the old file and a later one goes to the
// new one, and no thread ever writes to a closed or reused descriptor. A regular file opened
// for appending takes each write whole at its end, so writes need no lock; a pipe or a terminal
// may split a large write between others, so writes to one are made one at a time under a lock.
class Sink {
 public:
  // `buffer_bytes` is what each thread gathers before it writes: 0 for an error-log writer,
  // which writes each line at once.
  Sink(std::string path, common::UniqueFd file, std::size_t buffer_bytes);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Writes out what every thread holds for this writer.
  ~Sink();

  // Appends `line` and a line feed to the calling thread's buffer; once that buffer holds
  // `buffer_bytes` or more, writes all of it out at once (blocking the calling thread for that
  // write).
  void append_line(std::string_view line);

  // Writes `parts` together as one line at once, after what the calling thread holds (the
  // writer of an error log).
  void write_now(std::initializer_list<std::string_view> parts);

  // Writes out what the calling thread holds. Other threads' lines are theirs to write.
  void flush();

  // Writes out what the calling thread holds, then opens the path again: on success the new
  // file replaces the old one behind the same descriptor; on failure the old file stays and
  // the error is "{what} {path}: {err}". Lines other threads hold go to the new file when
  // they write them out. Takes no lock that appending lines takes.
  kiv::Expected<void, IoError> reopen(std::string_view what);

  const std::string& path() const noexcept { return path_; }

  // One thread's buffer of this writer (defined with the writer).
  struct Slot;
  // Writes out what `slot` holds; under its lock, while this writer lives.
  void write_slot_out(Slot& slot);

 private:
  Slot& own_slot();
  Slot* find_own_slot() const noexcept;
  void write_bytes(std::string_view bytes);
  void write_out_every_thread();
  friend void flush_for_exit();

  const std::string path_;
  const std::size_t buffer_bytes_;
  const std::uint64_t id_;       // never reused, unlike an address: what threads find slots by
  const common::UniqueFd file_;  // its number never changes; reopen swaps the file behind it
  std::atomic<bool> one_write_at_a_time_;     // the file is not a regular file
  std::mutex write_lock_;                     // taken around writes only when the above is set
  std::mutex reopen_lock_;                    // one reopen at a time; requests never take it
  std::mutex slots_lock_;                     // guards slots_
  std::vector<std::shared_ptr<Slot>> slots_;  // one per thread that appended, in that order
};

// One writer per distinct path, in the order the paths were first named.
class LogFiles {
 public:
  // The writer of `path`, or null.
  Sink* find(std::string_view path) const noexcept;
  std::span<const std::unique_ptr<Sink>> sinks() const noexcept { return sinks_; }
  std::size_t size() const noexcept { return sinks_.size(); }
  bool empty() const noexcept { return sinks_.empty(); }

 protected:
  // Opens `path` unless a writer has it. Error: "{what} {path}: {err}".
  kiv::Expected<void, IoError> add(std::string_view what, std::string_view path,
                                   std::size_t buffer_bytes);
  // Reopens every writer; the first error, after all were tried.
  kiv::Expected<void, IoError> reopen_all(std::string_view what) const;

 private:
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::unordered_map<std::string_view, Sink*> by_path_;  // keys view Sink::path()
};

// Every access log of the model: the main context's list, then each server's list followed
// by its locations' lists, in model order.
std::vector<const ir::AccessLog*> all_access_logs(const ir::IrConfig& model);

// The request-time error logs: each server's own `error_log`, then those of its locations, in
// model order. The main context's is the diagnostic log, not one of these.
std::vector<const ir::ErrorLog*> all_error_logs(const ir::IrConfig& model);

class AccessLogs : public LogFiles {
 public:
  using Executor = asio::io_context::executor_type;

  // A buffered writer for every distinct path of all_access_logs; entries with the same path
  // share one writer, whatever their formats. Error: "access_log {path}: {err}".
  static kiv::Expected<AccessLogs, IoError> open(const ir::IrConfig& model);

  // Appends one line (without its line feed) to the writer of `path`; nothing when no writer
  // has that path.
  void write(std::string_view path, std::string_view line) const;

  // Writes out what the calling thread holds for every writer, one writer at a time.
  void flush_all() const;

  // Reopens every file (see Sink::reopen); the first error, after all were tried.
  kiv::Expected<void, IoError> reopen() const { return reopen_all("access_log"); }

  // Starts a task on `executor` that calls flush_all at once and then every `period`, on the
  // executor's thread and so for that thread's lines, holding its own share of `logs`, for as
  // long as the executor's event loop keeps it (it never ends by itself). Nothing when `logs`
  // has no writer.
  static void spawn_flusher(std::shared_ptr<const AccessLogs> logs, const Executor& executor,
                            std::chrono::milliseconds period = FLUSH_PERIOD);
};

class ErrorLogs : public LogFiles {
 public:
  // An unbuffered writer for every distinct path of all_error_logs that is not "off".
  // Error: "error_log {path}: {err}".
  static kiv::Expected<ErrorLogs, IoError> open(const ir::IrConfig& model);
  kiv::Expected<void, IoError> reopen() const { return reopen_all("error_log"); }

  // Writes "{time} [error] {pid}#{pid}: {message}" and a line feed to the writer of `path`, in
  // one write, with this process's id; false (and nothing written) when no writer has that
  // path.
  bool write(std::string_view path, std::string_view time, std::string_view message) const;
};

// Writes out what every access log of the process holds, for every thread, those of retired
// generations that are still draining included, and from then on writes every access-log line
// out as soon as it is appended. For the process's last moments: once the main thread returns
// nothing else would write these buffers, and connections of a retired generation may still be
// logging.
void flush_for_exit();

}  // namespace kiv::proxy::accesslog
