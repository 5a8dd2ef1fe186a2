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
// Writes to log files never fail a request: their errors are ignored.

#include <cstddef>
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

// One open log file. Used from every serving thread and, for reopening, the main thread; one
// lock guards the buffer and the file, held for a write or a reopen of this file only.
class Sink {
 public:
  // `buffer_capacity` 0: every line is written at once.
  Sink(std::string path, common::UniqueFd file, std::size_t buffer_capacity);
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  // Writes out what is pending.
  ~Sink();

  // Appends one whole line (with its line feed) to the file.
  void write_line(std::string_view line);

  // Writes out the pending buffer to the current file, then opens the path again: on success
  // the new file replaces the old one, which closes; on failure the old file stays and the
  // error is "{what} {path}: {err}".
  kiv::Expected<void, IoError> reopen(std::string_view what);

  const std::string& path() const noexcept { return path_; }

 private:
  void write_out();  // under lock_

  const std::string path_;
  std::mutex lock_;     // guards buffer_ and file_
  std::string buffer_;  // what is not written yet; its capacity is the writer's buffer size
  common::UniqueFd file_;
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
                                   std::size_t buffer_capacity);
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
  // A buffered writer for every distinct path of all_access_logs; entries with the same path
  // share one writer, whatever their formats. Error: "access_log {path}: {err}".
  static kiv::Expected<AccessLogs, IoError> open(const ir::IrConfig& model);
  kiv::Expected<void, IoError> reopen() const { return reopen_all("access_log"); }
};

class ErrorLogs : public LogFiles {
 public:
  // An unbuffered writer for every distinct path of all_error_logs that is not "off".
  // Error: "error_log {path}: {err}".
  static kiv::Expected<ErrorLogs, IoError> open(const ir::IrConfig& model);
  kiv::Expected<void, IoError> reopen() const { return reopen_all("error_log"); }
};

}  // namespace kiv::proxy::accesslog
