#include "kiv/proxy/server/listing.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await a spawned task and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "kiv/common/quoted.hpp"
#include "kiv/common/text.hpp"
#include "kiv/engine/static_file.hpp"
#include "kiv/proxy/server/fileio.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/real_fs.hpp"
#include "kiv/proxy/server/responses.hpp"

namespace kiv::proxy::server {

using engine::autoindex::ListingEntry;
using engine::phases::Action;
using engine::response::EngineResponse;
using engine::response::Presentation;
using fileio::FileIoError;

namespace {

// Closes the directory stream, and with it its descriptor, however the read ends.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// The answer of a directory that was read: 304 for If-None-Match "*", else the page, compressed
// when the location's gzip takes it. The replacement status goes on either.
void answer_entries(const Action::Autoindex& action, DirectoryEntries read,
                    const ListingRequest& request, http::Response& out) {
  EngineResponse response;
  response.headers.reserve(action.headers.size() + 1);
  response.headers = action.headers;
  response.headers.emplace_back("content-type", "text/html");
  if (engine::response::none_match_satisfied(request.if_none_match, request.if_modified_since,
                                             std::nullopt)) {
    // Nothing to render: the client already has a page it is content with.
    response.status = 304;
    std::erase_if(response.headers,
                  [](const engine::Header& h) { return common::iequals(h.first, "content-type"); });
    build(std::move(response), out);
  } else {
    response.body = engine::autoindex::render(action.uri, std::move(read.entries));
    if (!action.filters.empty()) {
      response =
          engine::response::maybe_gzip_generated(std::move(response), action.filters, request.gzip);
    }
    build(std::move(response), out);
  }
  apply_replacement_status(request.replacement, out);
}

// The answer of a read that the gate let run: the listing, or 403 (the engine's page, no
// location headers, no log line) for a directory that cannot be opened.
void answer_read(const ProxyServer& server, const Action::Autoindex& action,
                 kiv::Expected<DirectoryEntries, core::IoError> read, const ListingRequest& request,
                 const Presentation& presentation, const MatchedScope& scope, http::Response& out) {
  if (!read) {
    build_status(403, presentation, out);
    apply_replacement_status(request.replacement, out);
    return;
  }
  if (read->cut) {
    server.diag(scope, fmt::format("directory listing cut at {} entries path={}",
                                   MAX_LISTING_ENTRIES, action.dir));
  }
  answer_entries(action, std::move(*read), request, out);
}

}  // namespace

kiv::Expected<DirectoryEntries, core::IoError> read_directory(const std::string& path,
                                                              std::size_t limit) {
  if (path.find('\0') != std::string::npos) return std::unexpected(core::nul_in_path());
  // O_DIRECTORY: a path that names anything else (a named pipe included) fails at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::IoError::from_errno(errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(core::IoError::from_errno(error));
  }
  DirectoryEntries out;
  std::size_t taken = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    // The end, or a read that failed: what was read so far is listed.
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (taken == limit) {
      out.cut = true;
      break;
    }
    ++taken;
    // The entry's own status, relative to the directory already open: one lookup of the
    // name, not of the whole path again.
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ListingEntry& listed = out.entries.emplace_back();
    listed.name = common::is_valid_utf8(name) ? std::string(name) : common::to_text_lossy(name);
    listed.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    // A time before 1970, or one that is not valid, shows as 0.
    listed.mtime = valid_mtime(st).value_or(0);
    listed.is_dir = S_ISDIR(st.st_mode);
  }
  return out;
}

bool try_serve_listing(const ProxyServer& server, const Action::Autoindex& action,
                       const ListingRequest& request, const Presentation& presentation,
                       const MatchedScope& scope, http::Response& out) {
  if (!server.file_io().is_inline()) return false;
  answer_read(server, action, read_directory(action.dir), request, presentation, scope, out);
  return true;
}

http::Task<void> serve_listing(const ProxyServer& server, const Action::Autoindex& action,
                               const ListingRequest& request, const Presentation& presentation,
                               const MatchedScope& scope, http::Response& out) {
  // One call for the whole directory: one permit, one time-out, however many entries.
  auto job = [path = action.dir]() { return read_directory(path); };
  auto read = co_await server.file_io().run_sync(std::move(job));
  if (!read) {
    build_status(read.error() == FileIoError::Overloaded ? 503 : 500, presentation, out);
    apply_replacement_status(request.replacement, out);
    co_return;
  }
  answer_read(server, action, std::move(*read), request, presentation, scope, out);
}

}  // namespace kiv::proxy::server
