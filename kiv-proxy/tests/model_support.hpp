#pragma once

// Models for the tests, read from configuration text as the daemon reads its file.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/facade_conf/load.hpp"
#include "kiv/ir/model.hpp"
#include "support/temp_dir.hpp"

namespace kiv::proxy::test_support {

// Configurations under test name addresses only.
class NoLookup final : public resolver::HostLookup {
 public:
  std::optional<std::vector<common::SocketAddr>> lookup(const std::string&) override {
    return std::nullopt;
  }
};

// The model of `text`, written as "kiv.conf" in `dir`; null (and a failed test) when it does
// not load.
inline std::shared_ptr<const ir::IrConfig> load_model(const e2e::TempDir& dir,
                                                      std::string_view text) {
  NoLookup lookup;
  auto model = facade_conf::load(dir.write("kiv.conf", text), lookup);
  EXPECT_TRUE(model.has_value()) << (model ? "" : model.error().message());
  return model ? *model : nullptr;
}

}  // namespace kiv::proxy::test_support
