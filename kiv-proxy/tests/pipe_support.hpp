#pragma once

// A named pipe whose reads hang until a test writes to it: what a file system that stopped
// answering looks like to a pooled read.

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "kiv/common/unique_fd.hpp"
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

}  // namespace kiv::proxy::testing
