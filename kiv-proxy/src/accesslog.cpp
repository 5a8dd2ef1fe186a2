#include "kiv/proxy/accesslog.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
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
// Lock order: this lock, then a writer's.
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

Sink::Sink(std::string path, common::UniqueFd file, std::size_t buffer_bytes)
    : path_(std::move(path)), buffer_bytes_(buffer_bytes), file_(std::move(file)) {
  buffer_.reserve(buffer_bytes);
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
  write_out();
}

void Sink::write_out() {
  if (buffer_.empty()) return;
  (void)core::write_all(file_.get(), buffer_);  // a log write never fails a request
  buffer_.clear();
}

void Sink::append_line(std::string_view line) {
  const std::lock_guard guard(lock_);
  buffer_.append(line);
  buffer_.push_back('\n');
  if (buffer_.size() >= buffer_bytes_ || WRITE_THROUGH.load(std::memory_order_relaxed)) {
    write_out();
  }
}

void Sink::write_now(std::initializer_list<std::string_view> parts) {
  const std::lock_guard guard(lock_);
  write_out();
  for (const std::string_view part : parts) buffer_.append(part);
  write_out();
}

void Sink::flush() {
  const std::lock_guard guard(lock_);
  write_out();
}

kiv::Expected<void, IoError> Sink::reopen(std::string_view what) {
  const std::lock_guard guard(lock_);
  // What was pending belongs to the file it was written for: rotation must not lose it.
  write_out();
  auto file = core::privfile::open_append(path_);
  if (!file) return std::unexpected(with_what(what, path_, std::move(file).error()));
  file_ = std::move(*file);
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
  // Set under the lock, so that a writer flushed below either sees it with its next line or
  // had that line written out here.
  WRITE_THROUGH.store(true, std::memory_order_relaxed);
  for (Sink* sink : live.sinks) sink->flush();
}

}  // namespace kiv::proxy::accesslog
