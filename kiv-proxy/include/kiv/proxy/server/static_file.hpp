#pragma once

// Static file answers: the engine's file action turned into the response. Gets hold of the file
// the engine selected (from the opened-file slot or by one open through the gate), answers
// conditional requests (304), byte ranges (206, multipart 206, 416), and sends the body from
// memory (small plain files), as a file region the connection sends itself (when the gate runs
// calls inline), or read piece by piece as it is sent (file_source.hpp), through the location's
// sub_filter and gzip when they rewrite it. Every answer with the file's content gets its head
// from one builder, so that the answers of one file cannot disagree on their fields. A HEAD is
// answered from the file's facts: nothing is read.
//
// Everything runs in the request's task on its serving thread; only gate calls run elsewhere
// (on the blocking pool when the gate is pooled). With an inline gate, no answer waits.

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
#include "kiv/proxy/server/fileio.hpp"
#include "kiv/proxy/server/handle.hpp"
#include "kiv/proxy/server/real_fs.hpp"

namespace kiv::proxy::server {

class ProxyServer;

// Files up to this size with no body filter are read whole and answered from memory, unless
// the connection sends file regions itself and they are at least MIN_FILE_REGION_BYTES long.
inline constexpr std::uint64_t MAX_IN_MEMORY_FILE_BYTES = 262144;
// The smallest file sent as a file region rather than from memory, where the connection can:
// below it a read into memory costs less than the region's own descriptor.
inline constexpr std::uint64_t MIN_FILE_REGION_BYTES = 16384;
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
  // The connection sends file regions itself (sendfile, or reads on the serving thread):
  // the gate runs calls inline.
  bool file_regions = false;
  // The connection reads the file regions it sends into its own memory (to encrypt them)
  // rather than have the system copy them (sendfile).
  bool regions_read = false;
  // The request is a HEAD: its answer's body is never sent, so none is read.
  bool head = false;
};

// The answer to a file request, as a plain call, when the file gate runs calls inline (every
// answer then needs no wait; a whole small file is read into the storage an earlier body of
// `out` left). Returns false, having answered nothing, when the gate is pooled: the request
// must go through serve_static_file; a file it opened is then in `opened`. Never fails: every
// problem becomes a response. The replacement status is applied here to the answers that take
// it, so the caller applies none.
bool try_serve_static_file(const ProxyServer& server, engine::phases::Action::File& action,
                           std::optional<TakenFile>& opened, const FileRequest& request,
                           const engine::response::Presentation& presentation,
                           const MatchedScope& scope, http::Response& out);

// The same through the gate's calls: serves `opened` when it holds the file the lookup opened
// (the caller took it from the opened-file slot), otherwise the slot is asked again, then the
// file is opened anew. Borrows its arguments until the task completes.
http::Task<void> serve_static_file(const ProxyServer& server, engine::phases::Action::File& action,
                                   std::optional<TakenFile> opened, const FileRequest& request,
                                   const engine::response::Presentation& presentation,
                                   const MatchedScope& scope, http::Response& out);

}  // namespace kiv::proxy::server
