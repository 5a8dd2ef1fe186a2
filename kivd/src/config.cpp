/*
 * Turns a configuration path into a validated model or one printable failure text.
 * load_validated_through picks the file source, either the real file system or a replay decoded
 * from the broker's record. Both then take the same path: load, the optional callback, validation.
 * The first step that fails ends the run, so a LoadedConfig is built only when the validation
 * report is empty.
 */
#include "config.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "kiv/common/text.hpp"
#include "kiv/core/log.hpp"
#include "kiv/facade_conf/load.hpp"
#include "kiv/ir/validate.hpp"
#include "kiv/resolver/system.hpp"
#include "logging.hpp"

namespace kivd {

using kiv::facade_conf::AnyFileSource;

kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> read_configuration(
    std::string_view conf_path, AnyFileSource& files) {
  kiv::resolver::SystemLookup lookup;
  auto model = kiv::facade_conf::load(std::filesystem::path(std::string(conf_path)), files, lookup);
  if (!model) return std::unexpected(model.error().message());
  return std::move(*model);
}

kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load(
    std::string_view conf_path, AnyFileSource& files) {
  // Dropped at start-up, where logging is not set up yet; recorded on every reload.
  KIV_INFO(TARGET, "loading configuration", {"path", kiv::core::log::display(conf_path)});
  return read_configuration(conf_path, files);
}

kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load(
    std::string_view conf_path) {
  kiv::facade_conf::RealFileSource files;
  return load(conf_path, files);
}

std::string validation_report(const kiv::ir::IrConfig& model) {
  return kiv::ir::validate::validate(model).to_string();
}

LoadFailure load_failure(std::string_view conf_path, std::string_view error) {
  return LoadFailure{fmt::format("{}: configuration failed:\n{}\n", conf_path, error)};
}

kiv::Expected<LoadedConfig, LoadFailure> load_validated(
    std::string_view conf_path, AnyFileSource& files,
    const std::function<void(const kiv::ir::IrConfig&)>& loaded) {
  auto model = load(conf_path, files);
  if (!model) return std::unexpected(load_failure(conf_path, model.error()));
  // Runs even for a model that validation rejects next, so the callback must not treat the model
  // as accepted. An empty std::function would throw if called, hence the test.
  if (loaded) loaded(**model);
  const std::string report = validation_report(**model);
  if (!report.empty()) {
    return std::unexpected(
        LoadFailure{fmt::format("{}: configuration is invalid:\n{}\n", conf_path, report)});
  }
  return LoadedConfig{std::move(*model)};
}

kiv::Expected<LoadedConfig, LoadFailure> load_validated(
    std::string_view conf_path, const std::function<void(const kiv::ir::IrConfig&)>& loaded) {
  kiv::facade_conf::RealFileSource files;
  return load_validated(conf_path, files, loaded);
}

kiv::Expected<std::string, std::string> read_record(int fd) {
  // From the start whatever the descriptor's position, and one byte past the bound: a record
  // that size is refused by the decoder, with its own words, instead of being cut short here.
  constexpr std::size_t LIMIT = kiv::facade_conf::MAX_RECORD_BYTES + 1;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < LIMIT) {
    // Caps the last read: with 100 bytes left to LIMIT, want is 100 rather than 65536, so bytes
    // never grows past LIMIT.
    const std::size_t want = std::min(sizeof buffer, LIMIT - bytes.size());
    // The offset is the count of bytes already held, so a short read resumes where it ended: after
    // 4096 bytes the next offset is 4096. pread needs a seekable descriptor; a pipe fails here.
    const ssize_t got = ::pread(fd, buffer, want, static_cast<off_t>(bytes.size()));
    if (got < 0) {
      // An interrupted read appended nothing, so the retry asks for the same offset.
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("reading the broker's configuration record: {}",
                                         kiv::common::os_error_text(errno)));
    }
    // End of file. An empty file yields an empty string, not an error, and is left for decode to
    // judge.
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

kiv::Expected<kiv::facade_conf::ReplayingFs, std::string> replay_from(const ConfigBroker& broker) {
  // fd owns the descriptor until this function returns; read_record only borrows its number.
  auto fd = KIV_TRY(broker.load_configuration());
  auto bytes = KIV_TRY(read_record(fd.get()));
  auto record = kiv::facade_conf::decode(bytes);
  if (!record) return std::unexpected(record.error().message());
  return kiv::facade_conf::ReplayingFs(std::move(*record));
}

kiv::Expected<LoadedConfig, LoadFailure> load_validated_through(
    std::string_view conf_path, const ConfigBroker* broker,
    const std::function<void(const kiv::ir::IrConfig&)>& loaded) {
  if (broker == nullptr) return load_validated(conf_path, loaded);
  auto files = replay_from(*broker);
  // A broker that fails is not replaced by the file system: only a null broker leads there.
  if (!files) return std::unexpected(load_failure(conf_path, files.error()));
  return load_validated(conf_path, *files, loaded);
}

}  // namespace kivd
