#pragma once

// Privileged file access: the one way in which the serving process reads certificates, keys
// and password files and opens log files for appending. Each operation tries the file
// directly first, as the process runs now; only a refusal for lack of permission goes to the
// broker, when one is installed, which opens the file if its allow list, built from the
// configuration it last read, names it.
// Before the privilege drop the direct attempt succeeds; after it, reloads and log reopening
// rely on the broker for files that the unprivileged account may not open.
//
// The operations block and may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"

namespace kiv::core::privfile {

// How a file is wanted: read whole, or opened for appending.
enum class Access : std::uint8_t { Read, Append };

// The broker's side of privileged file access: opens a file on this process's behalf. The
// broker client implements it; tests use fakes. Its errors are already I/O errors with the
// broker's own texts, which name the path where they need to.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual kiv::Expected<common::UniqueFd, IoError> open(Access access,
                                                        std::string_view path) const = 0;
};

// Makes `broker` the one that refused files go to, for the rest of the process's life (it
// must outlive every caller). Called once, when the serving process adopts its broker
// channel. Until then, in the broker itself and without a broker, there is none.
void install_broker(const Broker& broker);

// The installed broker, or null.
const Broker* installed_broker() noexcept;

// Whether `error` calls for the broker: a refusal for lack of permission (EACCES, or EPERM as
// a security module may answer). A missing file, a directory or a failed read does not.
bool wants_broker(const IoError& error) noexcept;

// `error` with the path in front of its text ("{path}: {text}"), the path shown as text with
// ill-formed UTF-8 replaced.
IoError annotate(std::string_view path, IoError error);

// The file's whole content. Errors of the direct attempt name the path; those of the broker
// carry its own text.
kiv::Expected<std::string, IoError> read(std::string_view path, const Broker* broker);
inline kiv::Expected<std::string, IoError> read(std::string_view path) {
  return read(path, installed_broker());
}

// The file's whole content as text; bytes that are not UTF-8 fail with "{path}: not valid
// UTF-8" (kind InvalidData), wherever they came from.
kiv::Expected<std::string, IoError> read_to_string(std::string_view path, const Broker* broker);
inline kiv::Expected<std::string, IoError> read_to_string(std::string_view path) {
  return read_to_string(path, installed_broker());
}

// The file opened write-only for appending (close-on-exec), created with permission bits 0666
// less the umask when missing.
kiv::Expected<common::UniqueFd, IoError> open_append(std::string_view path, const Broker* broker);
inline kiv::Expected<common::UniqueFd, IoError> open_append(std::string_view path) {
  return open_append(path, installed_broker());
}

// After the privilege drop: whether a reload will still be able to open `path` as `access`
// asks, and if not, the operator's message saying why and what to do. The file is tried as
// the process runs now (an append probe never creates it); only when that fails does the
// message depend on the path's form, on whether `broker` is there, and finally on the broker's
// own answer, so a file the broker refuses is reported now rather than at the first reload or
// certificate renewal. None when the file can be opened either way.
std::optional<std::string> diagnose_after_drop(std::string_view path, Access access,
                                               const Broker* broker);
inline std::optional<std::string> diagnose_after_drop(std::string_view path, Access access) {
  return diagnose_after_drop(path, access, installed_broker());
}

}  // namespace kiv::core::privfile
