#pragma once

// The file-system service of request handling: the engine asks it what a path names (for
// `try_files`, index files, the content phase and the file tests of `if`).
//
// Lifecycle: each `ProxyServer` holds one for its serving thread's engine passes. Calls run on
// the serving thread, inline: a stat of a local file takes microseconds, and keeps no state
// between calls.

#include <asio/awaitable.hpp>
#include <string_view>

#include "kiv/engine/services.hpp"

namespace kiv::proxy::server {

class RealFs final : public engine::phases::FileSystem {
 public:
  // A directory, a file (anything else that exists), forbidden when the system refuses the
  // permission, not found for every other failure (a path with a NUL byte included).
  asio::awaitable<engine::phases::Stat> stat(std::string_view path) override;
  // A file this process may execute.
  asio::awaitable<bool> is_executable(std::string_view path) override;

  // What `stat` answers, synchronously.
  static engine::phases::Stat stat_now(std::string_view path);
};

}  // namespace kiv::proxy::server
