#include "kiv/ir/model.hpp"

#include <gtest/gtest.h>

namespace kiv::ir {
namespace {

TEST(Globals, DefaultsOfAConfigurationThatSetsNothing) {
  const Globals g;
  EXPECT_FALSE(g.worker_processes.has_value());
  EXPECT_FALSE(g.run_as.has_value());
  EXPECT_FALSE(g.pid_file.has_value());
  EXPECT_FALSE(g.error_log.has_value());
  EXPECT_FALSE(g.cpu_affinity.has_value());
  EXPECT_EQ(g.worker_connections, 512u);
  EXPECT_EQ(g.keepalive_timeout_secs, 75u);
  EXPECT_EQ(g.keepalive_requests, 1000u);
  EXPECT_EQ(g.client_max_body_size, 1048576u);
  EXPECT_EQ(g.client_header_timeout_secs, 60u);
  EXPECT_EQ(g.client_body_timeout_secs, 60u);
  EXPECT_EQ(g.send_timeout_secs, 60u);
  EXPECT_EQ(g.file_io_timeout_secs, 0u);
  EXPECT_EQ(g.file_io_concurrency, 256u);
  EXPECT_TRUE(g.server_tokens);

  const Listener l;
  EXPECT_EQ(l.backlog, 511);
  EXPECT_FALSE(l.tls.has_value());
  EXPECT_FALSE(l.default_server.has_value());

  const TlsConfig tls;
  EXPECT_EQ(tls.session_timeout_secs, 300u);
  EXPECT_TRUE(tls.session_tickets);
  EXPECT_FALSE(tls.verify_client);
}

TEST(IrConfig, EmptyModelIsUsableAsItStands) {
  const IrConfig config;
  // Readers size per-request state from the table without checking it for null.
  ASSERT_NE(config.vars, nullptr);
  EXPECT_EQ(config.vars->len(), 0u);
  EXPECT_EQ(config.version, 1u);
  EXPECT_TRUE(config.listeners.empty());
  EXPECT_TRUE(config.warnings.empty());
}

}  // namespace
}  // namespace kiv::ir
