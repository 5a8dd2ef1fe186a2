#include "config.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kiv/core/testing/temp_dir.hpp"
#include "kiv/ir/model.hpp"

namespace kivd {
namespace {

// The report is checked on a model built by hand, so that every error it expects is there and
// nothing else is; the configuration text below only proves that a valid model passes the step.
TEST(ValidationReport, OneLinePerErrorInCheckOrder) {
  kiv::ir::IrConfig model;
  EXPECT_EQ(validation_report(model), "");

  model.version = 3;
  kiv::ir::Listener h2c;
  h2c.http2 = true;
  h2c.default_server = 0;
  model.listeners.push_back(h2c);
  EXPECT_EQ(validation_report(model),
            "version: IR version 3 does not match engine version 1\n"
            "listeners[0].default_server: references unknown server 0\n"
            "listeners[0]: HTTP/2 enabled without TLS (h2c); set tls or disable h2\n");
}

TEST(LoadValidated, ValidConfigurationPasses) {
  const kiv::core::testing::TempDir dir("kivd-config-test");
  const std::string conf = dir.write("kiv.conf", "worker_processes 2;\nevents {}\n");

  auto loaded = load_validated(conf);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_NE(loaded->model, nullptr);
  EXPECT_EQ(loaded->model->globals.worker_processes, 2u);
}

}  // namespace
}  // namespace kivd
