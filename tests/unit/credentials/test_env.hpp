// Test helpers: scoped environment variables (seen by GetEnvironmentVariableW on Windows, where
// Wine overrides the launching shell's values) and private temp folders.
#pragma once

#include "test_support.hpp"

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include "support/text.hpp"
#else
#include <cstdlib>
#endif

#include "support/platform.hpp"

namespace kmcp::testing {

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

// A fresh folder below the system temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("kmcp-cred-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { kmcp::testing::removeTree(path_); }
  const std::filesystem::path& path() const { return path_; }
  // UTF-8 form with this platform's separators.
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace kmcp::testing
