/*
 * Chooses where log events go and from which level, and lets the error log be reopened while
 * threads keep logging. init_tracing installs a subscriber and returns the ErrorLogFile it opened,
 * if any; reopen_error_log later works on that object. The file and its writers share one
 * descriptor behind a mutex, so a reopen reaches every writer already handed out.
 */
#include "logging.hpp"

#include <cstdlib>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/core/privfile.hpp"

namespace kivd {

namespace log = kiv::core::log;
using kiv::core::IoError;

kiv::Expected<void, IoError> ErrorLogWriter::write_line(std::string_view line) {
  // Held for the whole write, so lines of different threads do not mix and reopen cannot close the
  // descriptor in the middle of one.
  const std::lock_guard lock(shared_->mutex);
  return kiv::core::write_all(shared_->fd.get(), line);
}

ErrorLogFile::ErrorLogFile(std::string path, kiv::common::UniqueFd fd)
    : shared_(std::make_shared<detail::ErrorLogShared>()), path_(std::move(path)) {
  // Needs no lock: shared_ was created just above and no writer holds it yet.
  shared_->fd = std::move(fd);
}

kiv::Expected<ErrorLogFile, ContextError> ErrorLogFile::open(std::string path) {
  auto fd = kiv::core::privfile::open_append(path);
  if (!fd) return std::unexpected(ContextError{"error_log " + path, std::move(fd).error()});
  return ErrorLogFile(std::move(path), std::move(*fd));
}

std::shared_ptr<ErrorLogWriter> ErrorLogFile::writer() const {
  return std::make_shared<ErrorLogWriter>(shared_);
}

kiv::Expected<void, IoError> ErrorLogFile::reopen() {
  // Opened before the lock is taken, so writers do not wait for the open, and a failure leaves the
  // old descriptor in use.
  auto fd = kiv::core::privfile::open_append(path_);
  if (!fd) return std::unexpected(std::move(fd).error().with_context("error_log " + path_));
  const std::lock_guard lock(shared_->mutex);
  shared_->fd = std::move(*fd);  // closes the old descriptor
  return {};
}

TracingOptions TracingOptions::from_environment() {
  TracingOptions options;
  // A value that is not text counts as unset.
  const auto text = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr || !kiv::common::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
  };
  options.filter = text("KIV_LOG");
  options.no_color = text("NO_COLOR");
  return options;
}

log::Level default_level(kiv::ir::LogLevel level) noexcept {
  using kiv::ir::LogLevel;
  switch (level) {
    case LogLevel::Debug:
      return log::Level::Debug;
    case LogLevel::Info:
    case LogLevel::Notice:
      return log::Level::Info;
    case LogLevel::Warn:
      return log::Level::Warn;
    case LogLevel::Error:
    case LogLevel::Crit:
    case LogLevel::Alert:
    case LogLevel::Emerg:
      // The four highest severities share Error, as does a value outside the enumeration, which
      // skips every case.
      break;
  }
  return log::Level::Error;
}

kiv::Expected<std::optional<ErrorLogFile>, ContextError> init_tracing(
    const kiv::ir::IrConfig& model, const TracingOptions& options) {
  const auto& error_log = model.globals.error_log;
  std::optional<ErrorLogFile> file;
  log::Subscriber subscriber;
  subscriber.clock = options.clock;
  log::Level fallback = log::Level::Info;
  if (!error_log) {
    subscriber.writer = log::stdout_writer();
    // NO_COLOR counts only when it is not empty: "1" and even "0" turn colour off, an empty value
    // keeps it.
    subscriber.colour = !(options.no_color && !options.no_color->empty());
  } else if (error_log->off) {
    // Nothing is written anywhere, so nothing is admitted: the filter of the environment
    // would only make events that are thrown away cost their formatting.
    subscriber.writer = log::discard_writer();
    subscriber.filter = log::Filter::at(log::Level::Off);
    log::install(std::move(subscriber));
    return file;
  } else {
    auto opened = ErrorLogFile::open(error_log->path);
    // Returns before install, so a log that cannot be opened leaves the current subscriber in
    // place.
    if (!opened) return std::unexpected(std::move(opened).error());
    file = std::move(*opened);
    subscriber.writer = file->writer();
    fallback = default_level(error_log->level);
  }
  std::optional<log::Filter> filter;
  if (options.filter) filter = log::Filter::parse(*options.filter, fallback);
  // Without a filter option, or with one that yields no filter, the fallback decides alone: Info
  // for standard output, Warn for an error_log set to warn.
  subscriber.filter = filter ? *filter : log::Filter::at(fallback);
  log::install(std::move(subscriber));
  return file;
}

void reopen_error_log(ErrorLogFile* file) {
  // init_tracing opens no file for standard output or an error_log that is off, so there is
  // nothing to reopen.
  if (file == nullptr) return;
  if (auto reopened = file->reopen(); !reopened) {
    KIV_ERROR(TARGET, "SIGUSR1: could not reopen the error log; keeping the open one",
              {"err", log::display(reopened.error().message())});
    return;
  }
  KIV_INFO(TARGET, "SIGUSR1: reopened error log");
}

}  // namespace kivd
