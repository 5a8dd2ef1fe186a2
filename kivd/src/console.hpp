#pragma once

// Where the start-up messages go. The entry writes through this interface so that its
// command-line answers can be checked without running a process.

#include <string_view>

namespace kivd {

class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;  // standard output
  virtual void err(std::string_view text) = 0;  // standard error
};

// The process's own standard output and standard error, written unbuffered so that nothing
// is lost when the process ends right after a message. A failed write is ignored: there is
// nowhere left to report it.
class ProcessConsole final : public Console {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
};

}  // namespace kivd
