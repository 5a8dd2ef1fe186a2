#include "kiv/proxy/accesslog.hpp"

#include <utility>

#include "kiv/common/quoted.hpp"
#include "kiv/core/privfile.hpp"

namespace kiv::proxy::accesslog {
namespace {

IoError with_what(std::string_view what, std::string_view path, IoError error) {
  return std::move(error).with_context(std::string(what) + " " + common::to_text_lossy(path));
}

}  // namespace

Sink::Sink(std::string path, common::UniqueFd file, std::size_t buffer_capacity)
    : path_(std::move(path)), file_(std::move(file)) {
  buffer_.reserve(buffer_capacity);
}

Sink::~Sink() { write_out(); }

void Sink::write_out() {
  if (buffer_.empty()) return;
  (void)core::write_all(file_.get(), buffer_);  // a log write never fails a request
  buffer_.clear();
}

void Sink::write_line(std::string_view line) {
  const std::lock_guard guard(lock_);
  write_out();
  (void)core::write_all(file_.get(), line);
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
                                           std::size_t buffer_capacity) {
  if (find(path) != nullptr) return {};
  auto file = core::privfile::open_append(path);
  if (!file) return std::unexpected(with_what(what, path, std::move(file).error()));
  auto sink = std::make_unique<Sink>(std::string(path), std::move(*file), buffer_capacity);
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

kiv::Expected<ErrorLogs, IoError> ErrorLogs::open(const ir::IrConfig& model) {
  ErrorLogs logs;
  for (const ir::ErrorLog* log : all_error_logs(model)) {
    if (log->off) continue;
    KIV_TRY(logs.add("error_log", log->path, 0));
  }
  return logs;
}

}  // namespace kiv::proxy::accesslog
