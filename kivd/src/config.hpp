#pragma once

// The configuration step of start-up: load the configuration named on the command line and
// validate it, as one step with one failure message. The files are read from the file system,
// or, in a serving process that a broker started, replayed from the broker's own reading of
// them, so that the serving process never needs to be able to read them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kiv/common/expected.hpp"
#include "kiv/common/unique_fd.hpp"
#include "kiv/facade_conf/recorded.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {

// A loaded and validated configuration: what the steps after the load read.
struct LoadedConfig {
  std::shared_ptr<const kiv::ir::IrConfig> model;  // never null
};

// The failure of the configuration step: the whole text to print on standard error (one or
// more lines, each ending in a line feed), after which the process ends with status 1.
struct LoadFailure {
  std::string text;

  const std::string& message() const { return text; }
};

// Reads and lowers the configuration at `conf_path` (used exactly as the command line gives
// it) through `files`, or the real file system. The error is the front end's own text, one
// line per problem, without a final line feed. Start-up and every reload load through here.
kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load(
    std::string_view conf_path);
kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load(
    std::string_view conf_path, kiv::facade_conf::AnyFileSource& files);

// The same without the "loading configuration" event: the broker's reading on behalf of its
// serving process, which reports the load itself.
kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> read_configuration(
    std::string_view conf_path, kiv::facade_conf::AnyFileSource& files);

// The validation report of a loaded model: one "{element path}: {message}" line per error,
// each ending in a line feed; empty when the model is valid.
std::string validation_report(const kiv::ir::IrConfig& model);

// Loads the configuration at `conf_path` through `files` (or the real file system) and
// validates the model. `loaded`, when given, sees the model once it has loaded and before it
// is validated, where its load warnings belong. The failure text is led by the configuration
// path.
kiv::Expected<LoadedConfig, LoadFailure> load_validated(
    std::string_view conf_path,
    const std::function<void(const kiv::ir::IrConfig&)>& loaded = nullptr);
kiv::Expected<LoadedConfig, LoadFailure> load_validated(
    std::string_view conf_path, kiv::facade_conf::AnyFileSource& files,
    const std::function<void(const kiv::ir::IrConfig&)>& loaded = nullptr);

// The failure text of a configuration that could not be had at all (its files could not be
// read, or the broker did not hand them over): "{conf_path}: configuration failed:" and the
// error on the next line.
LoadFailure load_failure(std::string_view conf_path, std::string_view error);

// The serving process's view of its broker for the configuration.
class ConfigBroker {
 public:
  virtual ~ConfigBroker() = default;
  // A descriptor to read the record of the broker's fresh reading of the configuration from;
  // the error is the broker's text.
  virtual kiv::Expected<kiv::common::UniqueFd, std::string> load_configuration() const = 0;
  // Tells the broker what became of the configuration it read last: it now runs (`taken`), or
  // it was given up and the running one stays.
  virtual kiv::Expected<void, std::string> settle(bool taken) const = 0;
};

// The files of the configuration as the broker has just read them: asks it for a reading and
// decodes the record it hands over. The error is the broker's text or the record's.
kiv::Expected<kiv::facade_conf::ReplayingFs, std::string> replay_from(const ConfigBroker& broker);

// load_validated through `broker` (the files as it has just read them), or from the file
// system without one. A broker that does not hand the files over fails the load with its
// text, as a file that cannot be read does.
kiv::Expected<LoadedConfig, LoadFailure> load_validated_through(
    std::string_view conf_path, const ConfigBroker* broker,
    const std::function<void(const kiv::ir::IrConfig&)>& loaded = nullptr);

// Reads the record that `fd` holds from its start, at most MAX_RECORD_BYTES and one more, so
// that a record too large shows as one.
kiv::Expected<std::string, std::string> read_record(int fd);

}  // namespace kivd
