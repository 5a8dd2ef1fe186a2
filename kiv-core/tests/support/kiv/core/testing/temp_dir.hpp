#pragma once

// A directory of its own for one test, removed with everything in it when the test ends.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kiv::core::testing {

class TempDir {
 public:
  // A new directory named after `prefix` under the system's temporary directory. The test
  // program ends when none can be made: no test could run without it.
  explicit TempDir(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / prefix).native() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path_ = std::move(pattern);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // A test may have taken the permissions of the directory away; they are given back first.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }

  // The path of `relative` inside the directory.
  std::string file(std::string_view relative) const { return path_ + "/" + std::string(relative); }

  // Writes `content` to `relative`, making its parent directories; returns its path.
  std::string write(std::string_view relative, std::string_view content) const {
    const std::string path = file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

}  // namespace kiv::core::testing
