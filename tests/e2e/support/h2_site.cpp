/*
 * Sets up one daemon with a TLS server that speaks HTTP/2 and hands tests the means to use and
 * judge it. A test calls start_h2 first, since that waits for the serving process and keeps its
 * pid, which resident() then reads. connect() gives a client after the TLS handshake only, and
 * started() goes on to the exchange of SETTINGS. The two free functions stand apart from that: one
 * makes bodies, the other reads the kernel's tables under /proc.
 */
#include "support/h2_site.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/net.hpp"

namespace kiv::e2e {

std::string half_compressible(std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  // Each byte of noise gives two digits, so half the size is rounded up: for 5 digits, 3 bytes
  // make 6, and the resize below cuts the last one off.
  const std::string bytes = noise((size + 1) / 2);
  std::string out;
  out.reserve(size);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  out.resize(size);
  return out;
}

bool holds_connection(pid_t pid, std::uint16_t server_port, std::uint16_t client_port) {
  // Lines of "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...", addresses as
  // "0100007F:1F90" (hexadecimal address and port).
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const auto port_of = [](const std::string& address) {
      const auto colon = address.find(':');
      return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    // The table lists the sockets of the whole network namespace, not just those of `pid`, and the
    // client's end has a row of its own with the ports swapped. Asking for the server's port on
    // the local side picks the right row.
    if (port_of(local) != server_port || port_of(remote) != client_port) continue;
    const auto files = open_files(pid);
    // A row alone proves only that the kernel still knows the socket. The process holds it when
    // one of its descriptors links to the same inode, as in "socket:[12345]".
    return std::ranges::find(files, "socket:[" + inode + "]") != files.end();
  }
  return false;
}

bool H2SiteTest::start_h2(const std::string& http, const std::string& server,
                          const EnvChanges& env) {
  const std::string conf = http +
                           "\n  server {\n    LISTEN_TLS;\n    LISTEN;\n"
                           "    location = /small { return 200 \"small\\n\"; }\n"
                           "    location /up/ { proxy_pass http://UPSTREAM; }\n"
                           "    location /files/ { root ROOT; }\n" +
                           server + "\n  }\n";
  if (!start(conf, env)) return false;
  // The process that serves may be a child of the one started, so its pid has to be waited for and
  // not taken from kivd_.
  const auto pid = wait_for_serving_process(*kivd_);
  if (!pid) return false;
  serving_pid_ = *pid;
  return true;
}

std::unique_ptr<h2::H2Client> H2SiteTest::connect(int receive_buffer_bytes) {
  auto client = h2::H2Client::connect(tls_port_.port(), receive_buffer_bytes);
  if (!client) {
    ADD_FAILURE() << "cannot connect: " << client.error();
    return nullptr;
  }
  // A wrong protocol fails the test but does not stop it: the client is returned all the same.
  EXPECT_EQ((*client)->alpn(), "h2");
  return *std::move(client);
}

std::unique_ptr<h2::H2Client> H2SiteTest::started(const h2::Settings& settings,
                                                  std::uint32_t connection_increment) {
  auto client = connect();
  if (client == nullptr) return nullptr;
  if (!client->start(settings, connection_increment)) {
    ADD_FAILURE() << "no SETTINGS from the server";
    // Leaving here destroys the client, which closes its socket.
    return nullptr;
  }
  return client;
}

bool H2SiteTest::serves_fresh() {
  const HttpReply reply = fetch(tls_url("/small"), tls(true));
  EXPECT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(reply.http_version, 20);
  EXPECT_EQ(reply.body, "small\n");
  // The protocol version is only an expectation above and does not change the result.
  return reply.status == 200 && reply.body == "small\n";
}

std::uint64_t H2SiteTest::resident() const { return resident_bytes(serving_pid_).value_or(0); }

}  // namespace kiv::e2e
