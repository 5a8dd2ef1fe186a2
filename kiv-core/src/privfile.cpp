#include "kiv/core/privfile.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"

namespace kiv::core::privfile {
namespace {

// Set once, when the serving process adopts its broker channel; read from any thread.
std::atomic<const Broker*> BROKER{nullptr};

}  // namespace

void install_broker(const Broker& broker) { BROKER.store(&broker, std::memory_order_release); }

const Broker* installed_broker() noexcept { return BROKER.load(std::memory_order_acquire); }

bool wants_broker(const IoError& error) noexcept {
  return error.kind() == IoErrorKind::PermissionDenied || error.os_error() == EACCES ||
         error.os_error() == EPERM;
}

IoError annotate(std::string_view path, IoError error) {
  return std::move(error).with_context(common::to_text_lossy(path));
}

kiv::Expected<std::string, IoError> read(std::string_view path, const Broker* broker) {
  auto direct = read_file(path);
  if (direct) return direct;
  if (broker == nullptr || !wants_broker(direct.error())) {
    return std::unexpected(annotate(path, std::move(direct).error()));
  }
  // The direct error is dropped: the broker's answer is what the operator needs to see.
  auto fd = broker->open(Access::Read, path);
  if (!fd) return std::unexpected(std::move(fd).error());
  return read_opened(fd->get());
}

kiv::Expected<std::string, IoError> read_to_string(std::string_view path, const Broker* broker) {
  auto bytes = read(path, broker);
  if (bytes && !common::is_valid_utf8(*bytes)) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidData, common::to_text_lossy(path) + ": not valid UTF-8"));
  }
  return bytes;
}

kiv::Expected<common::UniqueFd, IoError> open_append(std::string_view path, const Broker* broker) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(annotate(path, nul_in_path()));
  }
  common::UniqueFd fd(
      ::open(std::string(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd) return fd;
  IoError error = IoError::from_errno(errno);
  if (broker == nullptr || !wants_broker(error)) {
    return std::unexpected(annotate(path, std::move(error)));
  }
  return broker->open(Access::Append, path);
}

std::optional<std::string> diagnose_after_drop(std::string_view path, Access access,
                                               const Broker* broker) {
  // Why the direct attempt failed does not matter: a missing file is as unusable as a refused
  // one, and the broker's answer below is what decides whether a reload can have it.
  if (path.find('\0') == std::string_view::npos) {
    const int flags =
        access == Access::Read ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_APPEND | O_CLOEXEC;
    if (common::UniqueFd(::open(std::string(path).c_str(), flags))) return std::nullopt;
  }
  const std::string shown = common::to_text_lossy(path);
  if (!path.starts_with('/')) {
    return shown +
           ": not usable as this user, and a relative path cannot be brokered. Use an absolute "
           "path, or make the file usable by the user kiv runs as.";
  }
  if (broker == nullptr) {
    return shown +
           ": not usable as this user and no broker is running (KIV_NO_BROKER is set, or this "
           "is not Linux). A reload will fail to re-read this file. Make it readable by the "
           "user kiv runs as -- on Debian that is what the `ssl-cert` group is for.";
  }
  // The broker's own open: an append probe of a log deleted since start-up creates it again.
  auto opened = broker->open(access, path);
  if (opened) return std::nullopt;
  return shown + ": " + opened.error().message();
}

}  // namespace kiv::core::privfile
