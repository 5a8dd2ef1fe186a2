#include "kiv/proxy/server/static_file.hpp"

// GCC 12 inlines Asio's recycling allocator into the destruction of coroutine frames that
// await a spawned task and then takes the recycled block for one that plain operator new
// returned: a false warning, since Asio allocates and frees every frame through the same pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "kiv/proxy/server/file_source.hpp"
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


// The validators of a file: present only when its modification time is a valid time not
// earlier than 1970.
std::optional<FileMeta> meta_of(const struct stat& st) noexcept {
  const std::optional<std::int64_t> mtime = valid_mtime(st);
  if (!mtime) return std::nullopt;
  return FileMeta{*mtime, static_cast<std::uint64_t>(st.st_size < 0 ? 0 : st.st_size)};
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
void add_validators(http::Fields& fields, const std::optional<FileMeta>& meta,
                    const ValidatorTexts& texts) {
  if (!meta) return;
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
  // At most `size`, not the room handed to the operation (the new capacity when the buffer
  // grows): a file that grew since it was looked at must not give more than its length said.
  const auto room = static_cast<std::size_t>(size);
  bytes.resize_and_overwrite(room, [&](char* data, std::size_t) {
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

// 2, 3. The 304 of a file whose validators the request's conditions match; false when the
// conditions ask for the file.
bool answer_not_modified(const Action::File& action, const FileRequest& request,
                         const std::optional<FileMeta>& meta, const ValidatorTexts& texts,
                         const Presentation& presentation, bool no_ranges, http::Response& out) {
  if (!meta || request.replaced) return false;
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

// Everything one file's answers are made from.
struct FileFacts {
  const Action::File& action;
  const FileRequest& request;
  std::uint64_t size = 0;
  std::optional<FileMeta> meta;
  // The validators of `meta`, empty without it: made once for the conditional request and
  // the head both. They borrow this thread's last validator texts, so facts are made afresh
  // after every wait.
  ValidatorTexts texts;
  FileShape shape;
  bool no_ranges = false;
};

// What an answer sends of the file.
struct HeadShape {
  std::uint16_t status = 200;
  // The one range of a 206; nothing for the whole file.
  const engine::range::Range* range = nullptr;
  // The boundary of a multipart 206, whose head carries none of the location's headers.
  std::string_view boundary;
  // The body's length; nothing when the body filters change it.
  std::optional<std::uint64_t> length;

  static HeadShape whole(std::uint64_t length) noexcept {
    HeadShape shape;
    shape.length = length;
    return shape;
  }
  static HeadShape one_range(const engine::range::Range& range) noexcept {
    HeadShape shape;
    shape.status = 206;
    shape.range = &range;
    shape.length = engine::range::part_len(range);
    return shape;
  }
  static HeadShape multipart(std::string_view boundary, std::uint64_t length) noexcept {
    HeadShape shape;
    shape.status = 206;
    shape.boundary = boundary;
    shape.length = length;
    return shape;
  }
};

// Where "vary" goes in the head of an answer of the whole file: after the validators when the
// answer is of the kind made from the file's bytes in memory (a file of at most
// MAX_IN_MEMORY_FILE_BYTES, or one the body filters rewrite), which has the gzip step name it
// last, after the head the file gave; before them when the file is sent as it is read. The kind
// decides, not the transport: a small file sent as a file region on a plain connection has the
// head it has over TLS, where it is read into memory. A range answer is always sent from the
// file.
bool vary_after_validators(const FileFacts& f, const HeadShape& shape) noexcept {
  if (shape.range != nullptr || !shape.boundary.empty()) return false;
  return f.shape.would_gzip || f.shape.sub || f.size <= MAX_IN_MEMORY_FILE_BYTES;
}

// The head of every answer with the file's content (whole, one range, several; from memory,
// from the file, or through the body filters), in one place, so that the answers of one file
// carry the same fields whatever their transport. The location's headers come first and once;
// the file's own fields follow, each unless the location gives it, with "vary" where the
// answer's kind puts it (vary_after_validators); "server" and "content-length" close the head
// (the multipart head has its own order). The filters' head step, when they rewrite the body, is
// given the head to edit before "server" is added, and gives the filters the body goes through.
// False, with the bare 500 in `out`, when a location header cannot be sent.
struct Filters {
  std::optional<engine::subfilter::SubFilter> sub;
  std::optional<engine::gzip::Compressor> gzip;
};
bool file_head(const FileFacts& f, const HeadShape& shape, http::Response& out,
               Filters* filters = nullptr) {
  out.reset();
  out.status = shape.status;
  std::array<char, 20> digits;
  if (!shape.boundary.empty()) {
    std::string content_type = "multipart/byteranges; boundary=";
    content_type += shape.boundary;
    out.headers.add("content-type", content_type);
    out.headers.add("server", signature());
    out.headers.add("content-length", digits_of(shape.length.value_or(0), digits));
    add_validators(out.headers, f.meta, f.texts);
    return true;
  }
  bool has_type = false;
  bool has_ranges = false;
  bool has_modified = false;
  bool has_etag = false;
  for (const auto& [name, value] : f.action.headers) {
    if (!add_checked(out.headers, name, value)) {
      bare_500(out);
      return false;
    }
    has_type = has_type || common::iequals(name, "content-type");
    has_ranges = has_ranges || common::iequals(name, "accept-ranges");
    has_modified = has_modified || common::iequals(name, "last-modified");
    has_etag = has_etag || common::iequals(name, "etag");
  }
  if (!has_type) {
    // The type comes from the configuration; only its value needs the check.
    if (!http::is_field_value(f.shape.decision_type)) {
      bare_500(out);
      return false;
    }
    out.headers.add("content-type", f.shape.decision_type);
  }
  if (shape.range == nullptr && !has_ranges && !f.no_ranges) {
    out.headers.add("accept-ranges", "bytes");
  }
  const bool vary_last = vary_after_validators(f, shape);
  if (f.shape.vary && !vary_last) out.headers.add("vary", "Accept-Encoding");
  if (f.meta) {
    if (!has_modified) out.headers.add("last-modified", f.texts.last_modified);
    if (!has_etag) out.headers.add("etag", f.texts.etag);
  }
  if (f.shape.vary && vary_last) out.headers.add("vary", "Accept-Encoding");
  if (shape.range != nullptr) {
    out.headers.add("content-range", engine::range::content_range(*shape.range, f.size));
  }
  std::optional<std::uint64_t> length = shape.length;
  if (filters != nullptr) {
    // The filters' head step works on the engine's header list.
    HeaderList headers;
    headers.reserve(out.headers.size());
    for (std::size_t i = 0; i < out.headers.size(); ++i) {
      const http::HeaderField field = out.headers.at(i);
      headers.emplace_back(std::string(field.name), std::string(field.value));
    }
    const engine::BodyFilterList list = f.action.filters;
    filters->sub = engine::response::begin_sub(headers, list);
    if (filters->sub) length.reset();
    filters->gzip = engine::response::begin_gzip(headers, shape.status, length, list, f.request.gzip);
    if (filters->gzip) length.reset();
    out.headers.clear();
    for (const auto& [name, value] : headers) out.headers.add(name, value);
  }
  out.headers.add("server", signature());
  if (length) out.headers.add("content-length", digits_of(*length, digits));
  return true;
}

// 7. The 200 of a whole file in memory, `length` bytes in `body`.
void answer_in_memory(const FileFacts& f, std::uint64_t length, http::Body body,
                      http::Response& out) {
  if (file_head(f, HeadShape::whole(length), out) && length > 0) out.body = std::move(body);
  finish_assembled(f.request, f.no_ranges, out);
}

// 7. The 200 of a whole file read into memory: what was read, fewer bytes when the file
// shrank after it was opened. The bytes are kept with the file when the thread's cache keeps
// it, for the answers of later turns that find it unchanged.
void answer_read(const FileFacts& f, TakenFile& taken, std::string bytes, http::Response& out) {
  taken.remember(bytes);
  const std::uint64_t length = bytes.size();
  answer_in_memory(f, length, http::full(std::move(bytes)), out);
}

// Whether an answer is made, or needs the in-memory read of its file through a pooled gate.
enum class Answered : std::uint8_t { Yes, NeedsRead };

// The body of `length` bytes of the file from `first`, without reading now: a file region the
// connection sends itself, or a body read piece by piece through the gate.
http::Body span_body(const ProxyServer& server, const FileFacts& f, TakenFile& taken,
                     std::uint64_t first, std::uint64_t length) {
  if (f.request.file_regions) return taken.region(first, length);
  std::vector<engine::range::Range> ranges{{first, first + length - 1}};
  return http::streaming(
      std::make_unique<FileSource>(taken.take_owned(), server.file_io(), std::move(ranges)),
      length);
}

// Whether a whole plain file is read into memory rather than sent from the file: small files,
// unless the connection sends file regions itself and the file is large enough for that to
// save a copy. A connection that reads its regions into memory anyway is spared the read by
// the content the thread keeps: a file whose content is or can be kept goes from memory there.
bool from_memory(const FileFacts& f, const TakenFile& taken) noexcept {
  if (f.size > MAX_IN_MEMORY_FILE_BYTES) return false;
  if (!f.request.file_regions || f.size < MIN_FILE_REGION_BYTES) return true;
  return f.request.regions_read && taken.body_keepable(f.size);
}

// 5, 6, 8, 9. Every answer of an opened file that needs no wait: all of them when the gate
// runs calls inline; all but the in-memory read of a whole file otherwise (NeedsRead).
Answered answer_opened(const ProxyServer& server, const FileFacts& f, TakenFile& taken,
                       const Presentation& presentation, const MatchedScope& scope,
                       http::Response& out) {
  const FileRequest& request = f.request;
  const Action::File& action = f.action;
  const bool head = request.head;

  // 5. Byte ranges, unless the body is rewritten or the status replaced. Only a request with a
  // range takes a boundary number: the counter's cache line is shared by every serving thread.
  const bool ranges_apply = !f.shape.would_gzip && !f.shape.sub && !request.replaced;
  const std::optional<std::string_view> range = ranges_apply ? request.range : std::nullopt;
  const Boundary boundary =
      range ? boundary_of(NEXT_BOUNDARY.fetch_add(1, std::memory_order_relaxed)) : Boundary{};
  const engine::range::RangeOutcome outcome = engine::range::resolve_encoded(
      range, f.size, action.max_ranges, f.shape.decision_type, boundary.text());

  // 6. Dispatch.
  if (std::holds_alternative<engine::range::range_outcome::Unsatisfiable>(outcome)) {
    HeaderList headers = action.headers;
    if (f.shape.vary) headers.emplace_back("vary", "Accept-Encoding");
    EngineResponse response = engine::response::respond(416, std::move(headers), std::nullopt,
                                                        std::nullopt, presentation);
    response.headers.emplace_back("content-range", engine::range::unsatisfied_range(f.size));
    finish_engine(std::move(response), f.no_ranges, out);
    return Answered::Yes;
  }

  if (const auto* single = std::get_if<engine::range::range_outcome::Single>(&outcome)) {
    // 9. One range.
    const std::uint64_t length = engine::range::part_len(single->range);
    if (file_head(f, HeadShape::one_range(single->range), out) && !head) {
      out.body = span_body(server, f, taken, single->range.first, length);
    }
    finish_assembled(request, f.no_ranges, out);
    return Answered::Yes;
  }

  if (const auto* several = std::get_if<engine::range::range_outcome::Multi>(&outcome)) {
    const std::uint64_t total = engine::range::multipart_len(several->ranges, f.size,
                                                             f.shape.decision_type, boundary.text());
    // A document this long is not made; the whole file goes instead, as if no range had been
    // asked for.
    if (total <= MAX_MULTIPART_BYTES) {
      file_head(f, HeadShape::multipart(boundary.text(), total), out);
      if (!head) {
        MultipartFrame frame{std::string(boundary.text()), std::string(f.shape.decision_type),
                             f.size};
        out.body = http::streaming(
            std::make_unique<FileSource>(taken.take_owned(), server.file_io(), several->ranges,
                                         std::move(frame)),
            total);
      }
      finish_assembled(request, f.no_ranges, out);
      return Answered::Yes;
    }
  } else if (f.shape.would_gzip || f.shape.sub) {
    // The whole file through the location's sub_filter and gzip, read as it is sent.
    Filters filters;
    if (file_head(f, HeadShape::whole(f.size), out, &filters) && !head) {
      if (!filters.sub && !filters.gzip) {
        out.body = f.size == 0 ? http::Body() : span_body(server, f, taken, 0, f.size);
      } else {
        out.body = http::streaming(
            std::make_unique<FilteredSource>(taken.take_owned(), server.file_io(), f.size,
                                             std::move(filters.sub), std::move(filters.gzip)),
            std::nullopt);
      }
    }
    finish_assembled(request, f.no_ranges, out);
    return Answered::Yes;
  } else if (from_memory(f, taken)) {
    // 7. From memory: read now, in place, into the storage an earlier answer of this response
    // left. A descriptor the thread's cache keeps is read before anything else of the thread
    // can run.
    if (head) {
      file_head(f, HeadShape::whole(f.size), out);
      finish_assembled(request, f.no_ranges, out);
      return Answered::Yes;
    }
    // Kept with the file its lookup took: sent from there, neither read nor copied.
    if (std::optional<http::Body> kept = taken.kept_body(f.size)) {
      answer_in_memory(f, f.size, std::move(*kept), out);
      return Answered::Yes;
    }
    if (!server.file_io().is_inline()) return Answered::NeedsRead;
    kiv::Expected<std::string, core::IoError> bytes =
        read_whole(taken.fd(), f.size, out.take_buffer());
    if (!bytes) {
      refuse_unread(server, scope, action, request, bytes.error(), presentation, f.no_ranges, out);
      return Answered::Yes;
    }
    answer_read(f, taken, std::move(*bytes), out);
    return Answered::Yes;
  }

  // 8. The whole file, sent from the file.
  if (file_head(f, HeadShape::whole(f.size), out) && !head) {
    out.body = span_body(server, f, taken, 0, f.size);
  }
  finish_assembled(request, f.no_ranges, out);
  return Answered::Yes;
}

std::uint64_t size_of(const TakenFile& taken) noexcept {
  return taken.meta.st_size < 0 ? 0 : static_cast<std::uint64_t>(taken.meta.st_size);
}

FileFacts facts_of(const Action::File& action, const FileRequest& request,
                   const TakenFile& taken) {
  const std::uint64_t size = size_of(taken);
  const std::optional<FileMeta> meta = meta_of(taken.meta);
  const ValidatorTexts texts = meta ? validator_texts(*meta) : ValidatorTexts{};
  return FileFacts{action,
                   request,
                   size,
                   meta,
                   texts,
                   file_shape(action, request, size),
                   action.max_ranges == 0u};
}

// 2-9. The answer of an opened file, unless it needs a read through a pooled gate.
Answered answer_file(const ProxyServer& server, const Action::File& action, TakenFile& taken,
                     const FileRequest& request, const Presentation& presentation,
                     const MatchedScope& scope, http::Response& out) {
  const FileFacts f = facts_of(action, request, taken);
  // 2, 3. Validators, and the conditional request.
  if (answer_not_modified(action, request, f.meta, f.texts, presentation, f.no_ranges, out)) {
    return Answered::Yes;
  }
  return answer_opened(server, f, taken, presentation, scope, out);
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
  TakenFile& taken = *opened;
  return answer_file(server, action, taken, request, presentation, scope, out) == Answered::Yes;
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
    auto file = co_await server.file_io().run_sync(std::move(open_job));
    if (!file) {
      engine_status(file.error() == FileIoError::Overloaded ? 503 : 500, presentation, no_ranges,
                    out);
      co_return;
    }
    if (!*file) {
      refuse_unopened(server, scope, action, file->error(), presentation, no_ranges, out);
      co_return;
    }
    taken.emplace(std::move(**file));
  }
  if (answer_file(server, action, *taken, request, presentation, scope, out) == Answered::Yes) {
    co_return;
  }

  // 7. From memory, read through the gate. A kept file stays leased here, so that what is
  // read can be kept with it.
  common::UniqueFd read_fd = taken->kept() ? taken->duplicate() : taken->take_owned();
  auto read_job = [file = std::move(read_fd), size = size_of(*taken)]() {
    return read_whole(file.get(), size, std::string());
  };
  auto bytes = co_await server.file_io().run_sync(std::move(read_job));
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
  // The facts are made only now: their validator texts borrow this thread's, which the
  // answers of other requests replaced while this one waited for its read.
  const FileFacts f = facts_of(action, request, *taken);
  answer_read(f, *taken, std::move(**bytes), out);
}

}  // namespace kiv::proxy::server
