#pragma once

// Static file answers: the engine's file action turned into the response. Gets hold of the file
// the engine selected (from the opened-file slot or by one open through the gate), answers
// conditional requests (304), byte ranges (206, multipart 206, 416), and sends the body from
// memory (small plain files), through the streaming sub_filter and gzip filters, or straight
// from the file: as a region the serving core sends with sendfile on a plain connection whose
// gate runs inline, else through a reader task that feeds the body chunk by chunk.
//
// Everything runs in the request's task on its serving thread; only gate calls run elsewhere
// (on the blocking pool when the gate is pooled). Reader tasks are detached tasks of the
// serving thread: each ends after its last chunk, on an error, or when the body is dropped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/core/io.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/gzip.hpp"
#include "kiv/engine/range.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/engine/static_file.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/fileio.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/real_fs.hpp"

namespace kiv::proxy::server {

class ProxyServer;

// Files up to this size with no body filter are read whole and answered from memory.
inline constexpr std::uint64_t MAX_IN_MEMORY_FILE_BYTES = 262144;
// The most bytes one read of a streamed file takes.
inline constexpr std::size_t FILE_CHUNK_BYTES = 65536;
// Chunks a reader may have read ahead of the client.
inline constexpr std::size_t FILE_CHANNEL_CAPACITY = 2;
// The largest multipart/byteranges document assembled in memory.
inline constexpr std::uint64_t MAX_MULTIPART_BYTES = 8388608;

// A multipart boundary: 16 upper-case hexadecimal digits.
struct Boundary {
  std::array<char, 16> digits{};
  std::string_view text() const noexcept { return {digits.data(), digits.size()}; }
};

// The next value of the process-wide boundary counter (1 first), never repeated.
Boundary next_multipart_boundary() noexcept;
// The boundary of counter value `n`.
Boundary boundary_of(std::uint64_t n) noexcept;

// What a static-file answer reads of its request, found by request handling: the first value
// of each header when it is visible text.
struct FileRequest {
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> range;
  engine::gzip::GzipRequest gzip;
  // The action came wrapped with a replacement status outside 200-299.
  bool replaced = false;
  // The replacement status to put on the answers that take it.
  std::optional<std::uint16_t> replacement;
  // The connection lets file regions go out with sendfile.
  bool sendfile = false;
};

// Answers `action` into `out`, serving `opened` when it holds the file the lookup opened (the
// caller took it from the opened-file slot with `take_opened`); otherwise the slot is asked
// again, then the file is opened anew. Never fails: every problem becomes a response. The
// replacement status is applied here to the answers that take it, so the caller applies none.
// Borrows its arguments until the task completes.
// The answer to a file request that needs no wait, as a plain call: when the file gate runs
// calls inline and the answer is an error, a 304 or the whole file from memory (filled into
// the storage an earlier body of `out` left). Returns false, having answered nothing, when the
// request must go through serve_static_file; a file it opened is then in `opened`.
bool try_serve_static_file(const ProxyServer& server, engine::phases::Action::File& action,
                           std::optional<TakenFile>& opened, const FileRequest& request,
                           const engine::response::Presentation& presentation,
                           const MatchedScope& scope, http::Response& out);

http::Task<void> serve_static_file(const ProxyServer& server, engine::phases::Action::File& action,
                                   std::optional<TakenFile> opened, const FileRequest& request,
                                   const engine::response::Presentation& presentation,
                                   const MatchedScope& scope, http::Response& out);

// The body of `length` bytes of `file` from `offset`: a file region when `sendfile`, else a
// body fed by a reader task through `io` in chunks of at most FILE_CHUNK_BYTES. Fails only when
// the file cannot be positioned at `offset` (the error text is the gate error's name when the
// gate gave up).
http::Task<kiv::Expected<http::Body, core::IoError>> file_body(fileio::FileIo io, bool sendfile,
                                                               std::uint64_t offset,
                                                               std::uint64_t length,
                                                               common::UniqueFd file);

// The 206 answer with the multipart/byteranges document of `ranges` of `file` (`size` bytes as
// opened); the plain 416 when a part cannot be read in full. The document is read as one call
// through `io`. The caller checks the document's length against MAX_MULTIPART_BYTES first.
http::Task<void> serve_file_multirange(fileio::FileIo io, common::UniqueFd file,
                                       std::span<const engine::range::Range> ranges,
                                       std::uint64_t size, std::string_view part_type,
                                       std::string_view boundary,
                                       const engine::response::Presentation& presentation,
                                       const std::optional<engine::response::FileMeta>& meta,
                                       http::Response& out);

}  // namespace kiv::proxy::server
