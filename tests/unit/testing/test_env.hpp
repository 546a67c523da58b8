// Test helpers of every module: environment variables and the working folder set for a scope,
// private temp folders, and folder clean-up.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "support/text.hpp"
#else
#include <cstdlib>
#endif

#include "support/platform.hpp"

namespace kmcp::testing {

// Sets (or with nullopt unsets) a variable of this process. On Windows through
// SetEnvironmentVariableW, where the product reads it (GetEnvironmentVariableW) and child
// processes inherit it; an empty value stays set. (Wine replaces some variables the process was
// started with, so tests set them from inside.)
inline void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(text::widen(name).c_str(), value ? text::widen(*value).c_str() : nullptr);
#else
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
#endif
}

// Sets (or with nullopt unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::getEnv(name_)) {
    setEnv(name_, value);
  }
  ~ScopedEnv() { setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Restores the working folder when it goes (a folder cannot be removed while it is the working
// folder on Windows).
class ScopedCurrentPath {
 public:
  ScopedCurrentPath() : old_(std::filesystem::current_path()) {}
  ~ScopedCurrentPath() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCurrentPath(const ScopedCurrentPath&) = delete;
  ScopedCurrentPath& operator=(const ScopedCurrentPath&) = delete;

 private:
  std::filesystem::path old_;
};

// Deletes a folder tree, ignoring failures. (MinGW's std::filesystem recursive removal
// crashes when an entry cannot be removed, as happens while a killed child's files close.)
inline void removeTree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& e : entries) {
    if (fs::is_directory(fs::symlink_status(e, ec))) removeTree(e);
    else fs::remove(e, ec);
  }
  fs::remove(dir, ec);
}

// A fresh folder below the system temp folder, removed with everything in it. Keep the prefix
// short where a Unix socket goes inside (its path must fit a socket address).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kmcp-test-") {
    namespace fs = std::filesystem;
    std::random_device rd;
    const fs::path base = fs::temp_directory_path();
    std::error_code ec;
    do {
      path_ = base / (std::string(prefix) + std::to_string(rd()));
    } while (!fs::create_directories(path_, ec) && !ec);
  }
  ~TempDir() { removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // UTF-8 form with this platform's separators.
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kmcp::testing
