// Small helpers shared by the unit tests: environment changes and folder clean-up.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kmcp::testing {

// Sets (or, with nullptr, unsets) an environment variable of this process.
inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) setenv(name, value, 1);
  else unsetenv(name);
#endif
}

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

}  // namespace kmcp::testing
