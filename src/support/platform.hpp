// Small operating-system services, written once per platform (platform_windows / platform_posix).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/file.hpp"
#include "support/result.hpp"

namespace kmcp::platform {

// The path separator of this platform's file paths.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// An environment variable as UTF-8; nullopt when unset.
std::optional<std::string> getEnv(const std::string& name);
// The value when set and not empty, else "".
std::string getEnvNonEmpty(const std::string& name);

// The user's home folder where Windows reads USERPROFILE: USERPROFILE, else HOME on POSIX.
std::string userProfileDir();

// Creates a folder and its missing parents with the given permission bits (ignored on Windows).
Status makeDirs(const std::string& path, unsigned mode);

// An append-only file handle shared with other processes (Windows: FILE_SHARE_READ|WRITE),
// written with file::writeAll. Never closed: the logger writes to it until the process ends.
struct AppendFile {
  file::NativeHandle handle = file::kNoHandle;
};
Result<AppendFile> openAppend(const std::string& path, unsigned mode);
AppendFile standardError();

// The program's own executable path, UTF-8; empty when unknown.
std::string executablePath();

// The system's message for an error number (errno / GetLastError).
std::string systemMessage(int code);

}  // namespace kmcp::platform
