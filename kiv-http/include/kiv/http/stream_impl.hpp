/*
 * Sends a range of a file through a stream by reading it into memory piece by piece, for streams
 * such as TlsStream that must encrypt the bytes.
 */
#pragma once

// Template definitions of stream.hpp.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "kiv/http/error.hpp"
#include "kiv/http/limits.hpp"
#include "kiv/http/stream.hpp"

namespace kiv::http {

template <class S>
Task<IoResult> copy_file(S& stream, std::span<const asio::const_buffer> prefix, int fd,
                         std::uint64_t offset, std::uint64_t length) {
  // The prefix goes out with the first piece of the file, in one write.
  std::array<asio::const_buffer, 8> first{};
  std::size_t count = 0;
  std::uint64_t written = 0;
  // Strictly fewer, so that a slot stays free for the file's chunk: 7 prefix buffers are gathered,
  // 8 go out in their own write.
  if (prefix.size() < first.size()) {
    std::copy(prefix.begin(), prefix.end(), first.begin());
    count = prefix.size();
  } else {
    auto [ec, n] = co_await stream.write(prefix);
    written += n;
    if (ec) co_return IoResult{ec, written};
  }
  const std::size_t room =
      static_cast<std::size_t>(std::min<std::uint64_t>(length, FILE_COPY_CHUNK_BYTES));
  auto chunk = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(room, 1));
  std::uint64_t sent = 0;
  // A gathered prefix gets its write even when `length` is 0; nothing is read then.
  while (sent < length || count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - sent, room));
    ssize_t got = 0;
    if (want > 0) {
      got = ::pread(fd, chunk.get(), want, static_cast<off_t>(offset + sent));
      if (got < 0) {
        if (errno == EINTR) continue;
        co_return IoResult{std::error_code(errno, std::system_category()), written};
      }
      // The file ended before `length` bytes; a prefix still gathered is not sent, nor counted in
      // `written`.
      if (got == 0) co_return IoResult{make_error_code(Errc::FileShrank), written};
      first[count++] = asio::const_buffer(chunk.get(), static_cast<std::size_t>(got));
    }
    auto [ec, n] = co_await stream.write(std::span<const asio::const_buffer>(first.data(), count));
    written += n;
    if (ec) co_return IoResult{ec, written};
    // Advances by what was read, so a short read resumes where it stopped; `written` counts the
    // prefix too.
    sent += static_cast<std::uint64_t>(got);
    count = 0;
  }
  co_return IoResult{std::error_code{}, written};
}

}  // namespace kiv::http
