#pragma once

// Diagnostic events caught in memory, for the tests that check what a module reports.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/core/log.hpp"

namespace kiv::core::testing {

// Keeps the event lines it is given, from any thread. While told to fail, it refuses every line
// as a full disk would.
class CapturingWriter final : public log::Writer {
 public:
  kiv::Expected<void, IoError> write_line(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(IoError::from_errno(ENOSPC));
    lines_.emplace_back(line);
    return {};
  }

  // The lines as they were written.
  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

  // The lines without the time stamp and space that lead each one.
  std::vector<std::string> events() const {
    // "2025-03-01T12:00:00.123456Z "
    constexpr std::size_t STAMP_BYTES = 28;
    std::vector<std::string> out;
    for (const std::string& line : lines()) out.push_back(line.substr(STAMP_BYTES));
    return out;
  }

  void fail(bool on) {
    const std::lock_guard lock(mutex_);
    fail_ = on;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_ and fail_
  std::vector<std::string> lines_;
  bool fail_ = false;
};

// A clock for event lines that always reads 2025-03-01T12:00:00.123456Z.
inline log::TimePoint fixed_time() {
  using namespace std::chrono;
  return sys_days(year(2025) / March / 1) + hours(12) + microseconds(123456);
}

// Makes a new capturing writer the process's subscriber, admitting every event, and returns it.
inline std::shared_ptr<CapturingWriter> capture_events() {
  auto writer = std::make_shared<CapturingWriter>();
  log::Subscriber subscriber;
  subscriber.filter = log::Filter::at(log::Level::Trace);
  subscriber.writer = writer;
  log::install(std::move(subscriber));
  return writer;
}

}  // namespace kiv::core::testing
