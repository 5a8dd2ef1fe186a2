/*
 * Gives a test its own directory on disk for as long as an object lives, and moves the process
 * into a directory for one scope. Both classes act in the constructor and undo it in the
 * destructor; they cannot be copied, so the undoing happens once.
 */
#pragma once

// A real temporary directory for tests that read configuration files, removed afterwards.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kiv::facade_conf::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kiv-conf-XXXXXX").native();
    // mkdtemp() writes the chosen name over the trailing X's, so it needs a writable string, and
    // `tmpl` is the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
  }
  ~TempDir() {
    // The error code keeps a file system error from being thrown out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string path(std::string_view rel) const { return (root_ / rel).native(); }

  // Writes `text` to `rel`, creating parent directories; returns the full path.
  std::string write(std::string_view rel, std::string_view text) const {
    const auto full = root_ / rel;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out << text;
    return full.native();
  }

  std::string mkdir(std::string_view rel) const {
    std::filesystem::create_directories(root_ / rel);
    return path(rel);
  }

 private:
  std::filesystem::path root_;
};

// Changes the working directory for one scope.
class ScopedChdir {
 public:
  // The working directory belongs to the whole process, so other threads see the change too.
  explicit ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace kiv::facade_conf::testing
