#pragma once

// One reading of a configuration's files, kept so that another process can load the very same
// configuration without opening a file itself. The process that may read the files loads
// through a RecordingFs and hands its record over as bytes; the process that serves decodes
// them and loads through a ReplayingFs. Both run the same loader, so the model, and every error
// text down to the operating system's, is what a reading of the real file system gives.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiv/common/expected.hpp"
#include "kiv/facade_conf/include.hpp"

namespace kiv::facade_conf {

// A file source chosen at run time: the daemon loads from the real file system, through a
// recording, or from a replayed record with one loader.
class AnyFileSource {
 public:
  virtual ~AnyFileSource() = default;
  virtual ReadResult read(const std::filesystem::path& path) = 0;
  virtual GlobResult glob(const std::filesystem::path& pattern) = 0;
};

class RealFileSource final : public AnyFileSource {
 public:
  ReadResult read(const std::filesystem::path& path) override { return fs_.read(path); }
  GlobResult glob(const std::filesystem::path& pattern) override { return fs_.glob(pattern); }

 private:
  RealFs fs_;
};

// One call of the loader on its file source, with its outcome.
struct RecordEntry {
  enum class Kind : std::uint8_t { Read = 1, Glob = 2 };

  Kind kind = Kind::Read;
  std::string path;  // the file, or the glob pattern, as the loader named it
  bool ok = false;
  // Read that succeeded: the file's text. Any failure: the error text.
  std::string text;
  // Glob that succeeded: the matching paths, in the order given.
  std::vector<std::string> paths;

  bool operator==(const RecordEntry&) const = default;
};

// Every call of one reading, in call order.
struct FileRecord {
  std::vector<RecordEntry> entries;
  bool operator==(const FileRecord&) const = default;
};

// The most bytes an encoded record may take: far beyond any configuration, and a bound on what
// the serving process reads and decodes.
inline constexpr std::size_t MAX_RECORD_BYTES = std::size_t{64} << 20;

// Reads the real file system and records every call with its outcome, errors included. Once
// the record would grow past its bound, the read or glob that would pass it fails instead (and
// is recorded failing), so that the reading stops there with a clear error rather than handing
// over a record the other side refuses.
class RecordingFs final : public AnyFileSource {
 public:
  explicit RecordingFs(std::size_t max_bytes = MAX_RECORD_BYTES) : max_bytes_(max_bytes) {}

  ReadResult read(const std::filesystem::path& path) override;
  GlobResult glob(const std::filesystem::path& pattern) override;

  const FileRecord& record() const noexcept { return record_; }
  // What encode(record()) takes, in bytes.
  std::size_t encoded_size() const noexcept { return size_; }

 private:
  // Records `entry`, or in its place the failure of going past the bound.
  void keep(RecordEntry entry);

  RealFs real_;
  FileRecord record_;
  std::size_t size_ = 12;  // the marker and the entry count
  std::size_t max_bytes_;
};

// Answers the loader from a record. Each call takes the first entry of its kind and path that
// no call has taken yet; a path the record does not hold (or holds fewer times) fails with the
// text NOT_RECORDED, which the loader reports as it reports any read error.
class ReplayingFs final : public AnyFileSource {
 public:
  static constexpr std::string_view NOT_RECORDED =
      "not read by the broker, which reads the configuration for this process";

  explicit ReplayingFs(FileRecord record)
      : record_(std::move(record)), taken_(record_.entries.size(), false) {}

  ReadResult read(const std::filesystem::path& path) override;
  GlobResult glob(const std::filesystem::path& pattern) override;

 private:
  const RecordEntry* take(RecordEntry::Kind kind, std::string_view path);

  FileRecord record_;
  std::vector<bool> taken_;
};

// A record whose bytes could not be decoded.
struct RecordError {
  std::string text;
  const std::string& message() const noexcept { return text; }
};

// The record as bytes: a marker, the entry count, then each entry (kind, outcome, path, then
// the text, or the count and each matching path); every number is a 32-bit little-endian
// length or count.
std::string encode(const FileRecord& record);

// The record from its bytes. Nothing is trusted: every length and count is checked against
// the bytes that remain, the whole is bounded by MAX_RECORD_BYTES, a file's text must be UTF-8
// as the real reader gives it, and any byte left over is an error.
Expected<FileRecord, RecordError> decode(std::string_view bytes);

}  // namespace kiv::facade_conf
