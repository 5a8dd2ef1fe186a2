#pragma once

// What a file system that stopped answering looks like to the file-I/O gate: a named pipe
// whose reads hang until a test writes to it, and a gate call that hangs until the test lets
// it go.

#include <fcntl.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "kiv/common/unique_fd.hpp"
#include "kiv/http/stream.hpp"
#include "kiv/proxy/server/fileio.hpp"
#include "support/temp_dir.hpp"

namespace kiv::proxy::testing {

struct HangingPipe {
  e2e::TempDir dir;
  std::string path = dir.path() + "/pipe";
  // Read-write, so that neither this open nor the read's end waits for a writer.
  common::UniqueFd reader;
  common::UniqueFd writer;

  // Valid only when `ready()`: a test asserts that first.
  HangingPipe() {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    reader.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    writer.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  }
  bool ready() const noexcept { return reader && writer; }
};

// A call through `io` that holds its permit (and its pool thread) until `released` is ready.
inline http::Task<void> hold_gate(fileio::FileIo io, std::shared_future<void> released) {
  auto job = [released]() {
    released.wait();
    return 0;
  };
  co_await io.run_sync(std::move(job));
}

}  // namespace kiv::proxy::testing
