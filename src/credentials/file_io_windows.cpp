// Token file operations on Windows.
#include <windows.h>

#include <atomic>

#include "credentials/file_io.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::credentials::fileio {
namespace {

Error sysError(const char* op, const std::string& path, DWORD err) {
  return Error{std::string(op) + " " + path + ": " +
               platform::systemMessage(static_cast<int>(err))};
}

struct File {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~File() { close(); }
  void close() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
  }
};

std::string tempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

}  // namespace

bool isMissing(const std::string& path) {
  if (GetFileAttributesW(text::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

Result<std::string> readAll(const std::string& path, size_t maxBytes) {
  File f;
  f.h = CreateFileW(text::widen(path).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return sysError("open", path, GetLastError());
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return sysError("read", path, GetLastError());
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() > maxBytes) return Error{"read " + path + ": file too large"};
  }
}

Status replaceAtomically(const std::string& path, std::string_view data, unsigned) {
  const std::string tmp = tempNameFor(path);
  const std::wstring wtmp = text::widen(tmp);
  File f;
  f.h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                    nullptr);
  if (f.h == INVALID_HANDLE_VALUE) return sysError("open", tmp, GetLastError());
  auto fail = [&](const char* op, DWORD err) {
    f.close();
    DeleteFileW(wtmp.c_str());
    return sysError(op, tmp, err);
  };
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(f.h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0)
      return fail("write", GetLastError());
    data.remove_prefix(n);
  }
  // On disk before the rename, so that a crash leaves the old file or the complete new one.
  if (!FlushFileBuffers(f.h)) return fail("sync", GetLastError());
  f.close();
  if (!MoveFileExW(wtmp.c_str(), text::widen(path).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Error{"rename " + tmp + " " + path + ": " +
                 platform::systemMessage(static_cast<int>(err))};
  }
  return {};
}

}  // namespace kmcp::credentials::fileio
