#pragma once

// Every size, count and time limit of the HTTP/1.1 engine, with its unit in its name.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kiv::http {

// Request heads.
inline constexpr std::size_t READ_BUFFER_INITIAL_BYTES = 8192;
// A head that does not fit in this many bytes is refused with 431.
inline constexpr std::size_t READ_BUFFER_MAX_BYTES = 8192 + 100 * 4096;  // 417792
inline constexpr std::size_t MAX_REQUEST_FIELDS = 100;
// A request target longer than this is refused with 414.
inline constexpr std::size_t MAX_TARGET_BYTES = 65534;
// Longest method token accepted; longer ones are refused with 400.
inline constexpr std::size_t MAX_METHOD_BYTES = 64;

// Request bodies. The read buffer always keeps this much room after a head for body reads.
inline constexpr std::size_t BODY_READ_ROOM_BYTES = 4096;
// Unread body bytes the engine discards after a response to keep the connection; a larger
// remainder closes the connection instead.
inline constexpr std::uint64_t MAX_DISCARD_BODY_BYTES = 65536;

// Chunked transfer coding (requests and upstream responses).
inline constexpr std::size_t MAX_CHUNK_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_CHUNK_TRAILER_BYTES = 16384;

// Upstream response heads.
inline constexpr std::size_t MAX_UPSTREAM_HEAD_BYTES = 65536;
inline constexpr std::size_t MAX_UPSTREAM_FIELDS = 64;

// Response bodies.
inline constexpr std::uint64_t SENDFILE_MAX_CALL_BYTES = 0x7ffff000;  // Linux's per-call cap
inline constexpr std::size_t FILE_COPY_CHUNK_BYTES = 65536;

// Connections.
inline constexpr std::chrono::milliseconds DEFAULT_HEADER_TIMEOUT_MS{60'000};
inline constexpr std::chrono::milliseconds DEFAULT_BODY_READ_TIMEOUT_MS{60'000};
// How long a refused connection keeps reading (and discarding) after its answer, so that
// unread request bytes do not make the kernel reset the connection before the client has
// read the answer.
inline constexpr std::chrono::milliseconds LINGER_CLOSE_MS{1'000};
inline constexpr std::size_t LINGER_CLOSE_MAX_BYTES = 65536;

}  // namespace kiv::http
