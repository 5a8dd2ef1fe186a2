#pragma once

// I/O errors as values, and the whole-file reads that start-up, reloads and the privileged
// file helpers share.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/common/expected.hpp"

namespace kiv::core {

// What went wrong, for callers that decide by it (a permission refusal may go to the broker,
// a missing file may not). Operating-system errors get theirs from the error number.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  BrokenPipe,
  WriteZero,
  Other,
};

// The kind of an operating-system error number.
IoErrorKind kind_of_errno(int errnum) noexcept;

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message, int os_error = 0)
      : message_(std::move(message)), os_error_(os_error), kind_(kind) {}

  // The error of a failed system call: its kind, and the text
  // "{system description} (os error {n})".
  static IoError from_errno(int errnum);

  IoErrorKind kind() const noexcept { return kind_; }
  // The operating-system error number, or 0 when the error did not come from a system call.
  int os_error() const noexcept { return os_error_; }
  const std::string& message() const noexcept { return message_; }

  // The same error (kind and number) with "{context}: " in front of its text.
  IoError with_context(std::string_view context) &&;

 private:
  std::string message_;
  int os_error_ = 0;
  IoErrorKind kind_ = IoErrorKind::Other;
};

// The error of a path that holds a NUL byte: the system calls would silently cut it there.
IoError nul_in_path();

// The error of a write(2) that took nothing of what was left to write.
IoError write_zero();

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
kiv::Expected<void, IoError> write_all(int fd, std::string_view bytes);

// Reads the open descriptor `fd` from its current position to its end. `size_hint` (the
// file's size when known) sizes the buffer up front. An interrupted read is retried.
kiv::Expected<std::string, IoError> read_all(int fd, std::size_t size_hint = 0);

// Reads the open descriptor `fd` from its current position to its end, the buffer sized up
// front from the file's size when `fd` is a regular file.
kiv::Expected<std::string, IoError> read_opened(int fd);

// Opens `path` read-only (close-on-exec) and reads it whole. The error is the system's alone,
// without the path: callers word their own message around it.
kiv::Expected<std::string, IoError> read_file(std::string_view path);

}  // namespace kiv::core
