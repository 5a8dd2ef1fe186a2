#include "kiv/proxy/server/static_file.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await a spawned task and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kiv/common/http_date.hpp"
#include "kiv/common/text.hpp"
#include "kiv/engine/subfilter.hpp"
#include "kiv/proxy/server/body.hpp"
#include "kiv/proxy/server/proxy_server.hpp"
#include "kiv/proxy/server/real_fs.hpp"
#include "kiv/proxy/server/responses.hpp"
#include "kiv/proxy/server/signature.hpp"

namespace kiv::proxy::server {

using engine::HeaderList;
using engine::phases::Action;
using engine::response::EngineResponse;
using engine::response::FileMeta;
using engine::response::Presentation;
using fileio::FileIoError;

namespace {

std::atomic<std::uint64_t> NEXT_BOUNDARY{1};

core::IoError gate_error(FileIoError error) {
  return core::IoError(core::IoErrorKind::Other, std::string(fileio::name(error)));
}

// The validators of a file: present only when its modification time is a valid time not
// earlier than 1970.
std::optional<FileMeta> meta_of(const struct stat& st) noexcept {
  if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec > 999999999) {
    return std::nullopt;
  }
  return FileMeta{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size)};
}

// The validator texts of the file this thread answered last. A file asked for again and again
// keeps its modification time and size, so its date and tag are formatted once, not for every
// answer. The views stay valid until the next call on the same thread.
struct ValidatorTexts {
  std::string_view last_modified;
  std::string_view etag;
};

ValidatorTexts validator_texts(const FileMeta& meta) {
  struct Cached {
    bool set = false;
    FileMeta meta;
    common::http_date::Buffer date{};
    std::string_view last_modified;
    std::string etag;
  };
  thread_local Cached cached;
  if (!cached.set || cached.meta.mtime != meta.mtime || cached.meta.size != meta.size) {
    cached.last_modified = common::http_date::format(meta.mtime, cached.date);
    cached.etag = engine::response::etag(meta);
    cached.meta = meta;
    cached.set = true;
  }
  return {cached.last_modified, cached.etag};
}

// Adds "last-modified" and "etag" of a file with validators.
void add_validators(http::Fields& fields, const std::optional<FileMeta>& meta) {
  if (!meta) return;
  const ValidatorTexts texts = validator_texts(*meta);
  fields.add("last-modified", texts.last_modified);
  fields.add("etag", texts.etag);
}

std::string_view digits_of(std::uint64_t n, std::array<char, 20>& buffer) noexcept {
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// Adds a header the response assembles itself; false when HTTP cannot carry it. Names go in
// lower case.
bool add_checked(http::Fields& fields, std::string_view name, std::string_view value) {
  if (!http::is_field_name(name) || !http::is_field_value(value)) return false;
  bool lower = true;
  for (const char c : name) lower = lower && !(c >= 'A' && c <= 'Z');
  if (lower) {
    fields.add(name, value);
    return true;
  }
  fields.add(common::to_ascii_lower(name), value);
  return true;
}

void bare_500(http::Response& out) {
  out.reset();
  out.status = 500;
}

bool has_header(const HeaderList& headers, std::string_view name) noexcept {
  for (const auto& header : headers) {
    if (common::iequals(header.first, name)) return true;
  }
  return false;
}

// F: an answer the engine built, converted; without "accept-ranges" when ranges are off.
void finish_engine(EngineResponse response, bool no_ranges, http::Response& out) {
  build(std::move(response), out);
  if (no_ranges) out.headers.remove("accept-ranges");
}

// G: an assembled answer gets the replacement status; without "accept-ranges" when ranges are
// off.
void finish_assembled(const FileRequest& request, bool no_ranges, http::Response& out) {
  apply_replacement_status(request.replacement, out);
  if (no_ranges) out.headers.remove("accept-ranges");
}

// The standard answer of `status` (no location headers), finished by F.
void engine_status(std::uint16_t status, const Presentation& presentation, bool no_ranges,
                   http::Response& out) {
  finish_engine(engine::response::respond(status, {}, std::nullopt, std::nullopt, presentation),
                no_ranges, out);
}

// The file named by `path`, opened read-only with its status, or the system's error.
kiv::Expected<TakenFile, core::IoError> open_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(core::nul_in_path());
  TakenFile taken;
  // Non-blocking as the lookup opens: a named pipe must not hold the thread.
  taken.file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!taken.file) return std::unexpected(core::IoError::from_errno(errno));
  if (::fstat(taken.file.get(), &taken.meta) != 0) {
    return std::unexpected(core::IoError::from_errno(errno));
  }
  return taken;
}

// Up to `size` bytes of `fd` from its start (fewer when it ends earlier).
// `bytes` is the empty buffer to read into, whose storage is reused when it has some.
kiv::Expected<std::string, core::IoError> read_whole(int fd, std::uint64_t size,
                                                     std::string bytes) {
  bytes.clear();
  ssize_t failed = 0;
  bytes.resize_and_overwrite(static_cast<std::size_t>(size), [&](char* data, std::size_t room) {
    std::size_t got = 0;
    while (got < room) {
      const ssize_t n = ::pread(fd, data + got, room - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  if (failed != 0) return std::unexpected(core::IoError::from_errno(static_cast<int>(failed)));
  return bytes;
}

// 7. The 200 of a whole file read into memory, for a location without body filters: the
// headers the engine's file answer has, in its order (the location's headers, then the type,
// "accept-ranges", the validators, each unless the location gives it, then "server" and
// "content-length"), written straight into the response. The path of every small file.
void answer_from_memory(const Action::File& action, std::string bytes, std::string_view type,
                        const std::optional<FileMeta>& meta, bool no_ranges, http::Response& out) {
  out.reset();
  out.status = 200;
  bool has_type = false;
  bool has_ranges = false;
  bool has_modified = false;
  bool has_etag = false;
  for (const auto& [name, value] : action.headers) {
    if (!add_checked(out.headers, name, value)) return bare_500(out);
    has_type = has_type || common::iequals(name, "content-type");
    has_ranges = has_ranges || common::iequals(name, "accept-ranges");
    has_modified = has_modified || common::iequals(name, "last-modified");
    has_etag = has_etag || common::iequals(name, "etag");
  }
  if (!has_type) {
    // The type comes from the configuration; only its value needs the check.
    if (!http::is_field_value(type)) return bare_500(out);
    out.headers.add("content-type", type);
  }
  if (no_ranges) {
    if (has_ranges) out.headers.remove("accept-ranges");
  } else if (!has_ranges) {
    out.headers.add("accept-ranges", "bytes");
  }
  if (meta) {
    const ValidatorTexts texts = validator_texts(*meta);
    if (!has_modified) out.headers.add("last-modified", texts.last_modified);
    if (!has_etag) out.headers.add("etag", texts.etag);
  }
  out.headers.add("server", signature());
  std::array<char, 20> digits;
  out.headers.add("content-length", digits_of(bytes.size(), digits));
  if (!bytes.empty()) out.body = http::full(std::move(bytes));
}

// The next chunk of at most FILE_CHUNK_BYTES of the `remaining` bytes a body still wants
// (empty at the end of the file); or nothing once a failed read (the gate's error or the
// file's own) has been passed to the body.
http::Task<std::optional<std::string>> next_chunk(fileio::Chunks& chunks, std::uint64_t remaining,
                                                  BodySender& sender) {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, FILE_CHUNK_BYTES));
  auto read = co_await chunks.next(want);
  if (!read) {
    co_await sender.fail(
        http::BodyError(http::BodyError::Kind::Io, std::string(fileio::name(read.error()))));
    co_return std::nullopt;
  }
  if (!*read) {
    co_await sender.fail(http::BodyError(http::BodyError::Kind::Io, read->error().message()));
    co_return std::nullopt;
  }
  co_return std::move(**read);
}

// The reader task of a streamed body: `length` bytes in chunks, until the end of the file, an
// error, or the body is gone.
http::Task<void> read_chunks(fileio::Chunks chunks, std::uint64_t length, BodySender sender) {
  // Cancelled when the body is dropped: the waits end with errors, not exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t remaining = length;
  while (remaining > 0) {
    std::optional<std::string> chunk = co_await next_chunk(chunks, remaining, sender);
    if (!chunk || chunk->empty()) co_return;  // failed, or the file ended early
    remaining -= chunk->size();
    const bool taken = co_await sender.send(std::move(*chunk));
    if (!taken) co_return;
  }
}

// The reader task of a filtered body: the whole file through sub_filter, then gzip.
http::Task<void> read_filtered(fileio::Chunks chunks, std::uint64_t size,
                               std::optional<engine::subfilter::SubFilter> sub,
                               std::optional<engine::gzip::Compressor> gzip, BodySender sender) {
  // Cancelled when the body is dropped: the waits end with errors, not exceptions.
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t remaining = size;
  std::string filtered;
  std::string out;
  bool ended = false;
  while (!ended) {
    std::string chunk;
    if (remaining > 0) {
      std::optional<std::string> read = co_await next_chunk(chunks, remaining, sender);
      if (!read) co_return;
      chunk = std::move(*read);
      remaining -= chunk.size();
    }
    ended = chunk.empty() || remaining == 0;
    std::string_view piece = chunk;
    if (sub) {
      filtered.clear();
      sub->push(chunk, filtered);
      if (ended) sub->finish(filtered);
      piece = filtered;
    }
    if (gzip) {
      out.clear();
      auto pushed = gzip->push(piece, out);
      if (pushed && ended) pushed = gzip->finish(out);
      if (!pushed) {
        co_await sender.fail(
            http::BodyError(http::BodyError::Kind::Io, std::string(pushed.error().message())));
        co_return;
      }
      piece = out;
    }
    if (piece.empty()) continue;
    const bool taken = co_await sender.send(std::string(piece));
    if (!taken) co_return;
  }
}

// The streamed 200 of the whole file (its headers in their fixed order), or the bare 500 when
// a location header cannot be sent.
http::Task<void> serve_streamed(const ProxyServer& server, const Action::File& action,
                                const FileRequest& request, common::UniqueFd file,
                                std::uint64_t size, const std::optional<FileMeta>& meta,
                                std::string_view content_type, bool vary, bool no_ranges,
                                const Presentation& presentation, http::Response& out) {
  out.reset();
  out.status = 200;
  for (const auto& [name, value] : action.headers) {
    if (!add_checked(out.headers, name, value)) {
      bare_500(out);
      co_return;
    }
  }
  if (!has_header(action.headers, "content-type")) out.headers.add("content-type", content_type);
  out.headers.add("accept-ranges", "bytes");
  if (vary) out.headers.add("vary", "Accept-Encoding");
  add_validators(out.headers, meta);
  out.headers.add("server", signature());
  std::array<char, 20> digits;
  out.headers.add("content-length", digits_of(size, digits));
  auto body = co_await file_body(server.file_io(), request.sendfile, 0, size, std::move(file));
  if (body) {
    out.body = std::move(*body);
  } else {
    build_status(500, presentation, out);
  }
  finish_assembled(request, no_ranges, out);
}

// The 200 of the whole file through the location's sub_filter and gzip, streamed: the headers
// the in-memory answer would have, with no content-length when the filters change the length.
http::Task<void> serve_filtered(const ProxyServer& server, const Action::File& action,
                                const FileRequest& request, common::UniqueFd file,
                                std::uint64_t size, const std::optional<FileMeta>& meta,
                                bool no_ranges, const Presentation& file_presentation,
                                http::Response& out) {
  HeaderList headers = action.headers;
  engine::response::add_file_headers(headers, file_presentation, meta);
  const engine::BodyFilterList filters = action.filters;
  auto sub = engine::response::begin_sub(headers, filters);
  const std::optional<std::uint64_t> length = sub ? std::nullopt : std::optional(size);
  auto gzip = engine::response::begin_gzip(headers, 200, length, filters, request.gzip);
  out.reset();
  out.status = 200;
  for (const auto& [name, value] : headers) {
    if (!add_checked(out.headers, name, value)) {
      bare_500(out);
      co_return;
    }
  }
  out.headers.add("server", signature());
  const bool same_length = !sub && !gzip;
  if (same_length) {
    std::array<char, 20> digits;
    out.headers.add("content-length", digits_of(size, digits));
  }
  fileio::Chunks chunks(std::move(file), server.file_io());
  const http::Executor executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = body_channel(executor, FILE_CHANNEL_CAPACITY);
  const asio::cancellation_slot slot = sender.cancellation_slot();
  auto reader =
      read_filtered(std::move(chunks), size, std::move(sub), std::move(gzip), std::move(sender));
  asio::co_spawn(executor, std::move(reader), asio::bind_cancellation_slot(slot, asio::detached));
  out.body = streaming(std::move(receiver), same_length ? std::optional(size) : std::nullopt);
  finish_assembled(request, no_ranges, out);
}

// 2, 3. The 304 of a file whose validators the request's conditions match; false when the
// conditions ask for the file.
bool answer_not_modified(const Action::File& action, const FileRequest& request,
                         const std::optional<FileMeta>& meta, const Presentation& presentation,
                         bool no_ranges, http::Response& out) {
  if (!meta || request.replaced) return false;
  const ValidatorTexts texts = validator_texts(*meta);
  if (!engine::response::not_modified(request.if_none_match, request.if_modified_since, texts.etag,
                                      meta->mtime, action.if_modified_since)) {
    return false;
  }
  EngineResponse response =
      engine::response::respond(304, action.headers, std::nullopt, std::nullopt, presentation);
  response.headers.emplace_back("last-modified", texts.last_modified);
  response.headers.emplace_back("etag", texts.etag);
  finish_engine(std::move(response), no_ranges, out);
  return true;
}

// 4. What the body filters would do with a file. Every answer of the file names it with this
// one type, so that a file keeps its type whether it is sent from memory, streamed, or in
// ranges.
struct FileShape {
  std::string_view decision_type;
  bool would_gzip = false;
  bool vary = false;
  bool sub = false;
};

FileShape file_shape(const Action::File& action, const FileRequest& request, std::uint64_t size) {
  FileShape shape;
  shape.decision_type =
      engine::response::content_type_for(action.path, *action.types).value_or(*action.default_type);
  if (action.filters.empty()) return shape;
  const engine::BodyFilterList filters = action.filters;
  shape.would_gzip =
      engine::response::file_would_gzip(filters, request.gzip, shape.decision_type, size);
  shape.vary = engine::response::vary_applies(filters, shape.decision_type, size);
  shape.sub = engine::response::sub_would_apply(filters, shape.decision_type);
  return shape;
}

// 7. The 200 of a whole file read into memory.
void answer_read(const Action::File& action, const FileRequest& request, std::string bytes,
                 std::string_view decision_type, const std::optional<FileMeta>& meta,
                 const Presentation& presentation, bool no_ranges, http::Response& out) {
  if (action.filters.empty()) {
    answer_from_memory(action, std::move(bytes), decision_type, meta, no_ranges, out);
  } else {
    Presentation file_presentation = presentation;
    file_presentation.default_type = *action.default_type;
    file_presentation.types = *action.types;
    file_presentation.path = action.path;
    const engine::BodyFilterList filters = action.filters;
    EngineResponse response =
        engine::response::serve_file(action.headers, std::move(bytes), file_presentation, meta);
    // Adds the vary header that gzip_vary asks for; compresses nothing here, since the filters
    // would not rewrite this file.
    response = engine::response::maybe_gzip(std::move(response), filters, request.gzip);
    finish_engine(std::move(response), no_ranges, out);
  }
  finish_assembled(request, no_ranges, out);
}

// The 403 of a file the engine selected that cannot be opened, with its error-log line.
void refuse_unopened(const ProxyServer& server, const MatchedScope& scope,
                     const Action::File& action, const core::IoError& error,
                     const Presentation& presentation, bool no_ranges, http::Response& out) {
  server.diag(scope, fmt::format("cannot open file the engine selected path={} err={}", action.path,
                                 error.message()));
  engine_status(403, presentation, no_ranges, out);
}

// The 403 of a file the engine selected that was opened but cannot be read.
void refuse_unread(const ProxyServer& server, const MatchedScope& scope, const Action::File& action,
                   const FileRequest& request, const core::IoError& error,
                   const Presentation& presentation, bool no_ranges, http::Response& out) {
  server.diag(scope, fmt::format("cannot read file the engine selected path={} err={}", action.path,
                                 error.message()));
  engine_status(403, presentation, no_ranges, out);
  finish_assembled(request, no_ranges, out);
}

}  // namespace

bool try_serve_static_file(const ProxyServer& server, Action::File& action,
                           std::optional<TakenFile>& opened, const FileRequest& request,
                           const Presentation& presentation, const MatchedScope& scope,
                           http::Response& out) {
  if (!server.file_io().is_inline()) return false;
  const bool no_ranges = action.max_ranges == 0u;

  // 1. The file: the one the lookup opened, else opened now.
  if (!opened) opened = take_opened(action.path);
  if (!opened) {
    kiv::Expected<TakenFile, core::IoError> file = open_file(action.path);
    if (!file) {
      refuse_unopened(server, scope, action, file.error(), presentation, no_ranges, out);
      return true;
    }
    opened.emplace(std::move(*file));
  }
  const TakenFile& taken = *opened;
  const std::uint64_t size =
      taken.meta.st_size < 0 ? 0 : static_cast<std::uint64_t>(taken.meta.st_size);
  const std::optional<FileMeta> meta = meta_of(taken.meta);
  if (answer_not_modified(action, request, meta, presentation, no_ranges, out)) return true;

  // Ranges, rewritten bodies and large files are answered by the coroutine.
  const FileShape shape = file_shape(action, request, size);
  if (shape.would_gzip || shape.sub) return false;
  if (!request.replaced && request.range) return false;
  if (size > MAX_IN_MEMORY_FILE_BYTES) return false;

  // 7. From memory, into the storage an earlier answer of this response left. A descriptor
  // the thread's cache keeps is read here, before anything else of the thread can run.
  kiv::Expected<std::string, core::IoError> bytes = read_whole(taken.fd(), size, out.take_buffer());
  if (!bytes) {
    refuse_unread(server, scope, action, request, bytes.error(), presentation, no_ranges, out);
    return true;
  }
  answer_read(action, request, std::move(*bytes), shape.decision_type, meta, presentation,
              no_ranges, out);
  return true;
}

Boundary next_multipart_boundary() noexcept {
  return boundary_of(NEXT_BOUNDARY.fetch_add(1, std::memory_order_relaxed));
}

Boundary boundary_of(std::uint64_t n) noexcept {
  static constexpr char HEX[] = "0123456789ABCDEF";
  Boundary boundary;
  for (std::size_t i = 0; i < boundary.digits.size(); ++i) {
    boundary.digits[boundary.digits.size() - 1 - i] = HEX[(n >> (4 * i)) & 0xf];
  }
  return boundary;
}

http::Task<kiv::Expected<http::Body, core::IoError>> file_body(fileio::FileIo io, bool sendfile,
                                                               std::uint64_t offset,
                                                               std::uint64_t length,
                                                               common::UniqueFd file) {
  if (sendfile) co_return http::file_region(std::move(file), offset, length);
  fileio::Chunks chunks(std::move(file), std::move(io));
  if (offset != 0) {
    auto positioned = co_await chunks.seek(offset);
    if (!positioned) co_return std::unexpected(gate_error(positioned.error()));
    if (!*positioned) co_return std::unexpected(std::move(positioned->error()));
  }
  const http::Executor executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = body_channel(executor, FILE_CHANNEL_CAPACITY);
  const asio::cancellation_slot slot = sender.cancellation_slot();
  auto reader = read_chunks(std::move(chunks), length, std::move(sender));
  asio::co_spawn(executor, std::move(reader), asio::bind_cancellation_slot(slot, asio::detached));
  co_return streaming(std::move(receiver), length);
}

http::Task<void> serve_file_multirange(fileio::FileIo io, common::UniqueFd file,
                                       std::span<const engine::range::Range> ranges,
                                       std::uint64_t size, std::string_view part_type,
                                       std::string_view boundary, const Presentation& presentation,
                                       const std::optional<FileMeta>& meta, http::Response& out) {
  // The parts' headers are made here, on the serving thread; the call only reads. The length
  // is counted from the very pieces written, so the buffer always fits them.
  std::vector<std::string> headers;
  headers.reserve(ranges.size());
  std::string terminator = engine::range::multipart_terminator(boundary);
  std::uint64_t total = terminator.size();
  for (const auto& range : ranges) {
    headers.push_back(engine::range::multipart_part_header(boundary, part_type, range, size));
    total += headers.back().size() + engine::range::part_len(range);
  }
  std::vector<engine::range::Range> wanted(ranges.begin(), ranges.end());
  auto assemble = [file = std::move(file), wanted = std::move(wanted), headers = std::move(headers),
                   total,
                   terminator = std::move(terminator)]() mutable -> std::optional<std::string> {
    // Written in place: `total` is the document's exact length.
    std::string document;
    bool complete = true;
    document.resize_and_overwrite(static_cast<std::size_t>(total), [&](char* data, std::size_t) {
      std::size_t at = 0;
      for (std::size_t i = 0; i < wanted.size() && complete; ++i) {
        std::memcpy(data + at, headers[i].data(), headers[i].size());
        at += headers[i].size();
        std::uint64_t offset = wanted[i].first;
        std::uint64_t left = engine::range::part_len(wanted[i]);
        while (left > 0) {
          const ssize_t n = ::pread(file.get(), data + at, static_cast<std::size_t>(left),
                                    static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          // A part that cannot be read in full (the file shrank, or the read failed).
          if (n <= 0) {
            complete = false;
            break;
          }
          at += static_cast<std::size_t>(n);
          offset += static_cast<std::uint64_t>(n);
          left -= static_cast<std::uint64_t>(n);
        }
      }
      if (!complete) return std::size_t{0};
      std::memcpy(data + at, terminator.data(), terminator.size());
      return at + terminator.size();
    });
    if (!complete) return std::optional<std::string>();
    return std::optional<std::string>(std::move(document));
  };
  auto document = co_await io.run_sync(std::move(assemble));
  if (!document) {
    build_status(document.error() == FileIoError::Overloaded ? 503 : 500, presentation, out);
    co_return;
  }
  if (!*document) {
    build_status(416, presentation, out);
    co_return;
  }
  out.reset();
  out.status = 206;
  std::string content_type = "multipart/byteranges; boundary=";
  content_type += boundary;
  out.headers.add("content-type", content_type);
  out.headers.add("server", signature());
  std::array<char, 20> digits;
  out.headers.add("content-length", digits_of((*document)->size(), digits));
  add_validators(out.headers, meta);
  out.body = http::full(std::move(**document));
}

http::Task<void> serve_static_file(const ProxyServer& server, Action::File& action,
                                   std::optional<TakenFile> opened, const FileRequest& request,
                                   const Presentation& presentation, const MatchedScope& scope,
                                   http::Response& out) {
  const bool no_ranges = action.max_ranges == 0u;

  // 1. The file: the one the lookup opened, else opened now.
  std::optional<TakenFile> taken = std::move(opened);
  if (!taken) taken = take_opened(action.path);
  if (!taken) {
    auto open_job = [path = std::string(action.path)]() { return open_file(path); };
    kiv::Expected<kiv::Expected<TakenFile, core::IoError>, FileIoError> opened =
        std::unexpected(FileIoError::TimedOut);
    if (server.file_io().is_inline()) {
      opened = open_job();
    } else {
      opened = co_await server.file_io().run_sync(std::move(open_job));
    }
    if (!opened) {
      engine_status(opened.error() == FileIoError::Overloaded ? 503 : 500, presentation, no_ranges,
                    out);
      co_return;
    }
    if (!*opened) {
      refuse_unopened(server, scope, action, opened->error(), presentation, no_ranges, out);
      co_return;
    }
    taken.emplace(std::move(**opened));
  }
  const std::uint64_t size =
      taken->meta.st_size < 0 ? 0 : static_cast<std::uint64_t>(taken->meta.st_size);

  // 2, 3. Validators, and the conditional request.
  const std::optional<FileMeta> meta = meta_of(taken->meta);
  if (answer_not_modified(action, request, meta, presentation, no_ranges, out)) co_return;

  // 4. What the body filters would do with this file.
  const FileShape shape = file_shape(action, request, size);
  const std::string_view decision_type = shape.decision_type;
  const bool would_gzip = shape.would_gzip;
  const bool vary = shape.vary;
  const bool sub = shape.sub;

  // 5. Byte ranges, unless the body is rewritten or the status replaced. Only a request with a
  // range takes a boundary number: the counter's cache line is shared by every serving thread.
  const bool ranges_apply = !would_gzip && !sub && !request.replaced;
  const std::optional<std::string_view> range = ranges_apply ? request.range : std::nullopt;
  const Boundary boundary =
      range ? boundary_of(NEXT_BOUNDARY.fetch_add(1, std::memory_order_relaxed)) : Boundary{};
  const engine::range::RangeOutcome outcome = engine::range::resolve_encoded(
      range, size, action.max_ranges, decision_type, boundary.text());

  // 6. Dispatch.
  if (std::holds_alternative<engine::range::range_outcome::Unsatisfiable>(outcome)) {
    HeaderList headers = action.headers;
    if (vary) headers.emplace_back("vary", "Accept-Encoding");
    EngineResponse response = engine::response::respond(416, std::move(headers), std::nullopt,
                                                        std::nullopt, presentation);
    response.headers.emplace_back("content-range", engine::range::unsatisfied_range(size));
    finish_engine(std::move(response), no_ranges, out);
    co_return;
  }

  if (const auto* single = std::get_if<engine::range::range_outcome::Single>(&outcome)) {
    // 9. One range.
    const std::uint64_t first = single->range.first;
    const std::uint64_t length = engine::range::part_len(single->range);
    out.reset();
    out.status = 206;
    for (const auto& [name, value] : action.headers) {
      if (!add_checked(out.headers, name, value)) {
        bare_500(out);
        co_return;
      }
    }
    if (!has_header(action.headers, "content-type")) out.headers.add("content-type", decision_type);
    if (vary) out.headers.add("vary", "Accept-Encoding");
    add_validators(out.headers, meta);
    out.headers.add("content-range", engine::range::content_range(single->range, size));
    out.headers.add("server", signature());
    std::array<char, 20> digits;
    out.headers.add("content-length", digits_of(length, digits));
    auto body =
        co_await file_body(server.file_io(), request.sendfile, first, length, taken->take_owned());
    if (body) {
      out.body = std::move(*body);
    } else {
      // The file cannot be positioned at the range.
      build_status(416, presentation, out);
    }
    finish_assembled(request, no_ranges, out);
    co_return;
  }

  if (const auto* several = std::get_if<engine::range::range_outcome::Multi>(&outcome)) {
    const std::uint64_t total =
        engine::range::multipart_len(several->ranges, size, decision_type, boundary.text());
    if (total <= MAX_MULTIPART_BYTES) {
      co_await serve_file_multirange(server.file_io(), taken->take_owned(), several->ranges, size,
                                     decision_type, boundary.text(), presentation, meta, out);
      finish_assembled(request, no_ranges, out);
      co_return;
    }
    // Too large to assemble: the whole file, as if no range had been asked for.
    co_await serve_streamed(server, action, request, taken->take_owned(), size, meta, decision_type,
                            vary, no_ranges, presentation, out);
    co_return;
  }

  // The whole file.
  Presentation file_presentation = presentation;
  file_presentation.default_type = *action.default_type;
  file_presentation.types = *action.types;
  file_presentation.path = action.path;
  if (would_gzip || sub) {
    co_await serve_filtered(server, action, request, taken->take_owned(), size, meta, no_ranges,
                            file_presentation, out);
    co_return;
  }
  if (size > MAX_IN_MEMORY_FILE_BYTES) {
    // 8. Streamed.
    co_await serve_streamed(server, action, request, taken->take_owned(), size, meta, decision_type,
                            vary, no_ranges, presentation, out);
    co_return;
  }

  // 7. From memory.
  // In place without a coroutine frame of its own when the gate runs calls inline: the common
  // case, and the path of every small file. A descriptor the thread's cache keeps is read here,
  // before anything else of the thread can run.
  kiv::Expected<kiv::Expected<std::string, core::IoError>, FileIoError> bytes =
      std::unexpected(FileIoError::TimedOut);
  if (server.file_io().is_inline()) {
    bytes = read_whole(taken->fd(), size, out.take_buffer());
  } else {
    auto read_job = [file = taken->take_owned(), size]() {
      return read_whole(file.get(), size, std::string());
    };
    bytes = co_await server.file_io().run_sync(std::move(read_job));
  }
  if (!bytes) {
    engine_status(bytes.error() == FileIoError::Overloaded ? 503 : 500, presentation, no_ranges,
                  out);
    finish_assembled(request, no_ranges, out);
    co_return;
  }
  if (!*bytes) {
    refuse_unread(server, scope, action, request, bytes->error(), presentation, no_ranges, out);
    co_return;
  }
  answer_read(action, request, std::move(**bytes), decision_type, meta, presentation, no_ranges,
              out);
}

}  // namespace kiv::proxy::server
