#pragma once

// The certificate and key files that a generation's https destinations name, read with the rest
// of the generation's material (on the main thread, through the privileged-file helpers) and
// shared read-only by the generation's serving threads, so that no serving thread reads a
// certificate or key file in the middle of a request. A renewed file takes effect with the next
// generation. A file that cannot be read is no load failure: its error is kept and reported by
// every request that needs it, as the connector that cannot be built, until a reload.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/ir/model.hpp"

namespace kiv::proxy::tls {

using core::IoError;

// By path as the configuration writes it, with what reading each gave.
class UpstreamTlsFiles {
 public:
  struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Files = std::unordered_map<std::string, kiv::Expected<std::string, IoError>, PathHash,
                                   std::equal_to<>>;

  UpstreamTlsFiles() = default;
  explicit UpstreamTlsFiles(Files files) : files_(std::move(files)) {}

  // Every trusted-certificate, client-certificate and client-key file of the model's proxy
  // locations, read once per path. Never fails: a read's error is kept for the path.
  static UpstreamTlsFiles load(const ir::IrConfig& model);

  // The bytes of `path`, or the error reading it gave. A path the generation did not read
  // (none of its locations names it): "{path}: not loaded with the configuration".
  kiv::Expected<std::string_view, IoError> bytes(std::string_view path) const;

 private:
  Files files_;
};

}  // namespace kiv::proxy::tls
