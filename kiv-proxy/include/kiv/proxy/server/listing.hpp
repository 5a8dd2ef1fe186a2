#pragma once

// Directory listings: the engine's autoindex action turned into the response. The directory is
// read as one blocking call through the file-I/O gate (its permit and time-out apply, as for a
// file), each entry's own status taken without following a link; the engine renders the page.
// The one conditional request a listing answers is If-None-Match "*" (304); the page goes
// through the location's gzip without its minimum length, since a generated page has no length
// to compare before it is made. A listing carries no validators and no ranges, and a HEAD gets
// the head of the GET (the serving core sends no body for it).
//
// Runs in the request's task on its serving thread; only the read runs elsewhere (on the
// blocking pool when the gate is pooled). With an inline gate, no answer waits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/core/io.hpp"
#include "kiv/engine/action.hpp"
#include "kiv/engine/autoindex.hpp"
#include "kiv/engine/gzip.hpp"
#include "kiv/engine/response.hpp"
#include "kiv/http/message.hpp"
#include "kiv/proxy/server/handle.hpp"

namespace kiv::proxy::server {

class ProxyServer;

// The most entries one listing reads. A directory holding more is listed by the first this
// many the file system returns (then sorted as usual), and the error log says the listing was
// cut: the page stays usable, while the read's time and the page's memory stay bounded
// (about 11 MB of page at worst, for long names that all need escaping).
inline constexpr std::size_t MAX_LISTING_ENTRIES = 10000;

// The entries of one directory, as one read gives them.
struct DirectoryEntries {
  std::vector<engine::autoindex::ListingEntry> entries;
  // The directory held more than the read took.
  bool cut = false;
};

// Reads the directory `path`, at most `limit` entries in the order the file system returns
// them; "." and ".." are not entries. Each entry's status is its own (a symbolic link is listed
// as a link); an entry whose status cannot be read is left out. A name that is not UTF-8 has
// each invalid sequence replaced by U+FFFD. The error when the directory cannot be opened for
// reading (missing, not a directory, no permission). Blocking: runs as a gate call.
kiv::Expected<DirectoryEntries, core::IoError> read_directory(
    const std::string& path, std::size_t limit = MAX_LISTING_ENTRIES);

// What a listing reads of its request, found by request handling: the first value of each
// header when it is visible text.
struct ListingRequest {
  std::optional<std::string_view> if_none_match;
  bool if_modified_since = false;
  engine::gzip::GzipRequest gzip;
  // The replacement status to put on every answer.
  std::optional<std::uint16_t> replacement;
};

// The answer to a listing request, as a plain call, when the file gate runs calls inline.
// Returns false, having answered nothing, when the gate is pooled: the request must go through
// serve_listing. Never fails: every problem becomes a response, with the replacement status.
bool try_serve_listing(const ProxyServer& server, const engine::phases::Action::Autoindex& action,
                       const ListingRequest& request,
                       const engine::response::Presentation& presentation,
                       const MatchedScope& scope, http::Response& out);

// The same through the gate: 503 when no permit came in time, 500 when the read did not
// finish in time. Borrows its arguments until the task completes.
http::Task<void> serve_listing(const ProxyServer& server,
                               const engine::phases::Action::Autoindex& action,
                               const ListingRequest& request,
                               const engine::response::Presentation& presentation,
                               const MatchedScope& scope, http::Response& out);

}  // namespace kiv::proxy::server
