#include "kiv/core/privfile.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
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

}  // namespace kiv::core::privfile
