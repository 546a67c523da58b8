// Windows forms of the platform services: UTF-16 at every Win32 call, UTF-8 everywhere else.
#include <windows.h>

#include <vector>

#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::platform {

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = text::widen(name);
  SetLastError(0);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return text::narrow(buf);
}

std::string getEnvNonEmpty(const std::string& name) { return getEnv(name).value_or(""); }

std::string userProfileDir() { return getEnvNonEmpty("USERPROFILE"); }

std::string systemMessage(int code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || !buf) return "Windows error " + std::to_string(code);
  const std::string msg = text::narrow(std::wstring_view(buf, n));
  LocalFree(buf);
  return std::string(text::trimEnd(msg, " \r\n"));
}

namespace {
bool isDir(const std::wstring& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

Status makeDirs(const std::string& path, unsigned) {
  const std::wstring w = text::widen(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Error{"mkdir " + path + ": " + systemMessage(ERROR_PATH_NOT_FOUND)};
  }
  const std::string parent = paths::dir(path);
  if (parent != path && parent != "." && !parent.empty()) {
    if (Status s = makeDirs(parent, 0); !s) return s;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS && isDir(w)) return {};
    return Error{"mkdir " + path + ": " + systemMessage(static_cast<int>(err))};
  }
  return {};
}

Result<AppendFile> openAppend(const std::string& path, unsigned) {
  // Shared for reading and writing so that several copies of the program append to one file.
  HANDLE h =
      CreateFileW(text::widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return Error{"open " + path + ": " + systemMessage(static_cast<int>(GetLastError()))};
  return AppendFile{h};
}

AppendFile standardError() { return AppendFile{GetStdHandle(STD_ERROR_HANDLE)}; }

std::string executablePath() {
  std::vector<wchar_t> buf(1024);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) return text::narrow(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace kmcp::platform
