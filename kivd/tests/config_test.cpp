#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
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

// A broker that hands over the record of its own reading of a configuration, made when it is
// created, in a memory file left positioned at its end as a writer leaves it; or refuses.
class RecordingBroker final : public ConfigBroker {
 public:
  explicit RecordingBroker(const std::string& conf_path) {
    kiv::facade_conf::RecordingFs files;
    (void)read_configuration(conf_path, files);
    bytes_ = kiv::facade_conf::encode(files.record());
  }
  static RecordingBroker refusing(std::string error) {
    RecordingBroker broker;
    broker.refusal_ = std::move(error);
    return broker;
  }
  static RecordingBroker handing(std::string bytes) {
    RecordingBroker broker;
    broker.bytes_ = std::move(bytes);
    return broker;
  }

  kiv::Expected<kiv::common::UniqueFd, std::string> load_configuration() const override {
    if (refusal_) return std::unexpected(*refusal_);
    kiv::common::UniqueFd fd(::memfd_create("record", MFD_CLOEXEC));
    if (!fd ||
        ::write(fd.get(), bytes_.data(), bytes_.size()) != static_cast<ssize_t>(bytes_.size())) {
      return std::unexpected(std::string("test: memfd"));
    }
    return fd;
  }
  kiv::Expected<void, std::string> settle(bool) const override { return {}; }

 private:
  RecordingBroker() = default;
  std::string bytes_;
  std::optional<std::string> refusal_;
};

TEST(LoadThroughBroker, NeverReadsTheFilesItself) {
  const kiv::core::testing::TempDir dir("kivd-config-test");
  const std::string part = dir.write("part.conf", "worker_processes 3;\n");
  const std::string conf = dir.write("kiv.conf", "include part.conf;\nevents {}\n");
  const RecordingBroker broker(conf);
  // Only the record is read from now on: the files may change or go.
  std::filesystem::remove(part);
  ASSERT_EQ(::chmod(conf.c_str(), 0), 0);
  dir.write("kiv.conf", "worker_processes 9;\nevents {}\n");

  auto loaded = load_validated_through(conf, &broker);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->model->globals.worker_processes, 3u);
}

TEST(LoadThroughBroker, FailuresReadAsTheyDoFromTheFileSystem) {
  const kiv::core::testing::TempDir dir("kivd-config-test");
  struct Case {
    std::string what;
    std::string main;  // written as kiv.conf
  };
  const Case cases[] = {
      {"a missing include", "include missing.conf;\nevents {}\n"},
      {"a syntax error", "events {\n"},
      {"an unknown directive", "events {}\nfrobnicate on;\n"},
      {"a model that does not validate",
       "events {}\nhttp { server { listen 127.0.0.1:1 http2; } }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string conf = dir.write("kiv.conf", c.main);
    auto direct = load_validated(conf);
    ASSERT_FALSE(direct.has_value());
    const RecordingBroker broker(conf);
    auto brokered = load_validated_through(conf, &broker);
    ASSERT_FALSE(brokered.has_value());
    EXPECT_EQ(brokered.error().message(), direct.error().message());
  }

  // What the broker does not hand over fails the load with its own text.
  const std::string conf = dir.file("kiv.conf");
  struct Refusal {
    RecordingBroker broker;
    std::string error;
  };
  const Refusal refusals[] = {
      {RecordingBroker::refusing("the broker has exited"), "the broker has exited"},
      {RecordingBroker::handing("KIVCREC1\x01"),
       "configuration record is broken: it ends inside its entry count"},
      {RecordingBroker::handing(""),
       "configuration record is broken: it does not begin with its "
       "marker"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    auto brokered = load_validated_through(conf, &r.broker);
    ASSERT_FALSE(brokered.has_value());
    EXPECT_EQ(brokered.error().message(), conf + ": configuration failed:\n" + r.error + "\n");
  }
}

}  // namespace
}  // namespace kivd
