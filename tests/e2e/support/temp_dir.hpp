#pragma once

// A directory of its own for one test (configuration files, logs, documents), removed with
// everything in it when the test ends.

#include <string>
#include <string_view>

namespace kiv::e2e {

class TempDir {
 public:
  TempDir();  // aborts the test program when no directory can be made
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

  // The absolute path of `relative` inside the directory.
  std::string file(std::string_view relative) const;

  // Writes `content` to `relative` (parent directories made as needed); returns its path.
  std::string write(std::string_view relative, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace kiv::e2e
