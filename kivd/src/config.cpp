#include "config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <utility>

#include "kiv/core/log.hpp"
#include "kiv/facade_conf/load.hpp"
#include "kiv/ir/validate.hpp"
#include "kiv/resolver/system.hpp"
#include "logging.hpp"

namespace kivd {

kiv::Expected<std::shared_ptr<const kiv::ir::IrConfig>, std::string> load(
    std::string_view conf_path) {
  // Dropped at start-up, where logging is not set up yet; recorded on every reload.
  KIV_INFO(TARGET, "loading configuration", {"path", kiv::core::log::display(conf_path)});
  kiv::resolver::SystemLookup lookup;
  auto model = kiv::facade_conf::load(std::filesystem::path(std::string(conf_path)), lookup);
  if (!model) return std::unexpected(model.error().message());
  return std::move(*model);
}

std::string validation_report(const kiv::ir::IrConfig& model) {
  return kiv::ir::validate::validate(model).to_string();
}

kiv::Expected<LoadedConfig, LoadFailure> load_validated(
    std::string_view conf_path, const std::function<void(const kiv::ir::IrConfig&)>& loaded) {
  auto model = load(conf_path);
  if (!model) {
    return std::unexpected(
        LoadFailure{fmt::format("{}: configuration failed:\n{}\n", conf_path, model.error())});
  }
  if (loaded) loaded(**model);
  const std::string report = validation_report(**model);
  if (!report.empty()) {
    return std::unexpected(
        LoadFailure{fmt::format("{}: configuration is invalid:\n{}\n", conf_path, report)});
  }
  return LoadedConfig{std::move(*model)};
}

}  // namespace kivd
