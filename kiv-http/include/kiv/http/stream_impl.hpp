#pragma once

// Template definitions of stream.hpp.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "kiv/http/error.hpp"
#include "kiv/http/limits.hpp"

namespace kiv::http {

template <class S>
asio::awaitable<IoResult> copy_file(S& stream, int fd, std::uint64_t offset, std::uint64_t length) {
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, FILE_COPY_CHUNK_BYTES));
  auto chunk = std::make_unique<char[]>(room);
  std::uint64_t sent = 0;
  while (sent < length) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, room));
    const ssize_t got = ::pread(fd, chunk.get(), want, static_cast<off_t>(offset + sent));
    if (got < 0) {
      if (errno == EINTR) continue;
      co_return IoResult{std::error_code(errno, std::system_category()), sent};
    }
    if (got == 0) co_return IoResult{make_error_code(Errc::FileShrank), sent};
    const asio::const_buffer piece(chunk.get(), static_cast<std::size_t>(got));
    auto [ec, n] = co_await stream.write(std::span<const asio::const_buffer>(&piece, 1));
    sent += n;
    if (ec) co_return IoResult{ec, sent};
  }
  co_return IoResult{std::error_code{}, sent};
}

}  // namespace kiv::http
