// Measures what an idle keep-alive connection costs a server in resident memory: opens
// COUNT connections to 127.0.0.1:PORT, has each answered once, and prints the growth of
// the server's VmRSS divided by COUNT while they stay open and idle.
//
//   bench_idle_clients PORT COUNT SERVER_PID

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Reads one answer: a head, then the body its Content-Length announces.
bool read_answer(int fd) {
  std::string in;
  char buf[4096];
  for (;;) {
    const auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const auto cl = in.find("Content-Length: ");
      if (cl != std::string::npos && cl < end)
        length = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) return true;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT SERVER_PID\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  const int pid = std::atoi(argv[3]);
  const long before = rss_kb(pid);
  if (before < 0) {
    std::fprintf(stderr, "no process %d\n", pid);
    return 1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static constexpr char REQUEST[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) != sizeof REQUEST - 1) {
      std::perror("connection");
      return 1;
    }
    fds.push_back(fd);
  }
  for (const int fd : fds) {
    if (!read_answer(fd)) {
      std::fprintf(stderr, "a connection closed without an answer\n");
      return 1;
    }
  }
  // Give the server a moment to finish each connection's step into idleness.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = rss_kb(pid);
  std::printf("%d idle connections: VmRSS %ld kB -> %ld kB, %.0f bytes each\n", count, before,
              after, static_cast<double>(after - before) * 1024.0 / count);
  for (const int fd : fds) ::close(fd);
  return 0;
}
