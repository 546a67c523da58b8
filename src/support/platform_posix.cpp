// POSIX forms of the platform services.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "support/paths.hpp"
#include "support/platform.hpp"

namespace kmcp::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string getEnvNonEmpty(const std::string& name) { return getEnv(name).value_or(""); }

std::string userProfileDir() {
  if (auto v = getEnv("USERPROFILE")) return *v;
  return getEnvNonEmpty("HOME");
}

std::string systemMessage(int code) { return std::strerror(code); }

Status makeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error{"mkdir " + path + ": " + systemMessage(ENOTDIR)};
  }
  const std::string parent = paths::dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Status s = makeDirs(parent, mode); !s) return s;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Error{"mkdir " + path + ": " + systemMessage(err)};
  }
  return {};
}

Result<AppendFile> openAppend(const std::string& path, unsigned mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error{"open " + path + ": " + systemMessage(errno)};
  return AppendFile{fd};
}

AppendFile standardError() { return AppendFile{STDERR_FILENO}; }

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace kmcp::platform
