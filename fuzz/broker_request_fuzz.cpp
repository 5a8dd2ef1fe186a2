// The serving process's requests as the root broker receives them, and the checks behind their
// decoding: an untrusted process on the other end of the channel must get nothing the plan and
// the allow list do not give. The input is tried as one message, then cut into two messages at
// a point its first two bytes choose, as a sender that splits a request would deliver it.
//
// Open is answered against an allow list of a few exact files in a private directory made once
// (a certificate, a link to it, a log not yet created, with a file beside them that is not
// allowed): the open never touches anything outside that directory, and hands out a file only
// when the path is one of the listed ones; a path that begins with "@" is taken inside that
// directory, so that inputs can reach it. Bind's payload is parsed and checked against a small
// plan without binding anything. Exec is never answered here: it starts a process.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "kiv/common/socket_addr.hpp"
#include "kiv/common/text.hpp"
#include "kiv/core/broker/allow.hpp"
#include "kiv/core/broker/env.hpp"
#include "kiv/core/broker/proto.hpp"
#include "kiv/core/broker/server.hpp"
#include "kiv/core/log.hpp"

namespace {

namespace allow = kiv::core::broker::allow;
namespace proto = kiv::core::broker::proto;
namespace server = kiv::core::broker::server;

// The private directory and its list, made at the first input; removed when the run ends.
struct Files {
  std::string dir;
  allow::AllowList list;
  std::vector<server::PlanListener> plan;
};

std::string MADE_DIR;

void remove_dir() {
  std::error_code ec;
  if (!MADE_DIR.empty()) std::filesystem::remove_all(MADE_DIR, ec);
}

Files make_files() {
  Files files;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kiv-broker-fuzz-XXXXXX").native();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  files.dir = std::filesystem::canonical(pattern).native();
  MADE_DIR = files.dir;
  std::atexit(remove_dir);
  std::filesystem::create_directories(files.dir + "/ssl");
  std::filesystem::create_directories(files.dir + "/log");
  std::ofstream(files.dir + "/ssl/site.pem") << "cert";
  std::ofstream(files.dir + "/ssl/beside.pem") << "not allowed";
  std::filesystem::create_symlink("site.pem", files.dir + "/ssl/live.pem");
  allow::Freeze freeze;
  freeze.read_file(files.dir + "/ssl/live.pem");
  freeze.append_file(files.dir + "/log/access.log");
  files.list = std::move(freeze).finish();
  const auto ip = kiv::common::IpAddr::parse("127.0.0.1");
  if (!ip) std::abort();
  const kiv::common::SocketAddr addr(*ip, 8443);
  files.plan = {{addr, 0}, {addr, 1}};
  // The denials are the point: nothing is written for them.
  kiv::core::log::install(kiv::core::log::Subscriber{});
  return files;
}

void check_open(const Files& files, proto::Mode mode, std::string_view asked) {
  // A leading "@" stands for the private directory, whose name no input can know: so the
  // seeds, and what grows from them, reach the listed files and their neighbours.
  const std::string path =
      asked.starts_with('@') ? files.dir + std::string(asked.substr(1)) : std::string(asked);
  const bool read = mode == proto::Mode::Read;
  const bool listed = read ? files.list.permits_read(path) : files.list.permits_append(path);
  const auto reply = server::open_checked(files.list, mode, path);
  if (reply.status == proto::Status::Success) {
    if (!listed || !reply.fd) std::abort();
    struct stat st {};
    if (::fstat(reply.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) std::abort();
    const int flags = ::fcntl(reply.fd.get(), F_GETFL);
    if ((flags & O_ACCMODE) != (read ? O_RDONLY : O_WRONLY)) std::abort();
    return;
  }
  if (reply.fd) std::abort();
  // A path the list does not name is refused before anything is opened.
  if (!listed && reply.status != proto::Status::Denied &&
      reply.status != proto::Status::Malformed) {
    std::abort();
  }
}

void check_bind(const Files& files, std::string_view payload) {
  // As the broker takes it: text first, then the address and key.
  if (!kiv::common::is_valid_utf8(payload)) return;
  const auto wanted = kiv::core::broker::env::parse_listener(payload);
  if (!wanted) return;
  const auto& [addr, key] = *wanted;
  // The canonical form names the same listener: one listener, one plan entry.
  const auto again =
      kiv::core::broker::env::parse_listener(addr.to_string() + "/" + std::to_string(key));
  if (!again || again->first != addr || again->second != key) std::abort();
  const bool planned = std::find(files.plan.begin(), files.plan.end(),
                                 server::PlanListener{addr, key}) != files.plan.end();
  if (planned && (key > 1 || addr.port() != 8443)) std::abort();
}

void message(const Files& files, std::string_view bytes) {
  const auto request = proto::decode(bytes);
  if (!request) {
    // Every refusal has a text for the broker's warning.
    if (request.error().text().empty()) std::abort();
    return;
  }
  if (bytes.size() > proto::MAX_REQUEST_BYTES) std::abort();
  // What decodes encodes back to the same bytes: no two frames mean one request.
  const auto encoded = proto::encode(*request);
  if (!encoded || encoded->view() != bytes) std::abort();
  switch (request->verb) {
    case proto::Verb::Open:
      check_open(files, request->mode, request->payload);
      break;
    case proto::Verb::Bind:
      check_bind(files, request->payload);
      break;
    case proto::Verb::Exec:
    case proto::Verb::Ping:
    case proto::Verb::Load:
    case proto::Verb::Settle:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Files files = make_files();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  message(files, input);
  if (size >= 2) {
    const std::string_view rest = input.substr(2);
    const std::size_t cut = (std::size_t{data[0]} | std::size_t{data[1]} << 8) % (rest.size() + 1);
    message(files, rest.substr(0, cut));
    message(files, rest.substr(cut));
  }
  return 0;
}
