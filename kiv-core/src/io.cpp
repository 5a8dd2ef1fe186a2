/*
 * Wraps POSIX reads and writes so that callers get either the whole transfer or one IoError
 * holding a kind, a text and, for failed system calls, the errno. read_file() opens a path,
 * read_opened() turns the descriptor's size into a hint, and read_all() loops until end of file.
 * Descriptors passed in stay open; read_file() closes the one it opens.
 */
#include "kiv/core/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/common/unique_fd.hpp"

namespace kiv::core {

IoErrorKind kind_of_errno(int errnum) noexcept {
  switch (errnum) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int errnum) {
  return IoError(kind_of_errno(errnum), common::os_error_text(errnum), errnum);
}

// Consumes the error and puts the context in front: "denied" with context "a.pem" becomes "a.pem:
// denied". Kind and errno stay as they were.
IoError IoError::with_context(std::string_view context) && {
  std::string text;
  text.reserve(context.size() + 2 + message_.size());
  text.append(context).append(": ").append(message_);
  message_ = std::move(text);
  return std::move(*this);
}

IoError nul_in_path() {
  return IoError(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

IoError write_zero() { return IoError(IoErrorKind::WriteZero, "failed to write whole buffer"); }

kiv::Expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    // Without this exit, a write that takes nothing would repeat forever, since the view never
    // shrinks.
    if (n == 0) return std::unexpected(write_zero());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

kiv::Expected<std::string, IoError> read_all(int fd, std::size_t size_hint) {
  std::string out;
  // One byte more than the size, so that a file read whole ends with a read of 0 bytes
  // instead of a resize.
  out.resize(size_hint + 1);
  std::size_t len = 0;
  for (;;) {
    // A full buffer must grow first: a read of 0 bytes returns 0 and would pass for end of file.
    // With hint 0 the sizes go 1, 8192, 16384.
    if (len == out.size()) out.resize(out.size() < 4096 ? 8192 : out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  out.resize(len);
  return out;
}

kiv::Expected<std::string, IoError> read_opened(int fd) {
  struct stat st {};
  // The size is only a hint, so a failed fstat, a pipe or a file still growing is read to its end
  // all the same.
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return read_all(fd, sized ? static_cast<std::size_t>(st.st_size) : 0);
}

kiv::Expected<std::string, IoError> read_file(std::string_view path) {
  // c_str() would end at the NUL and open a different, shorter path.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_in_path());
  const common::UniqueFd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  return read_opened(fd.get());
}

}  // namespace kiv::core
