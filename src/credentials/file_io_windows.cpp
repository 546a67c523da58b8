// Token file operations on Windows.
#include <windows.h>

#include <atomic>

#include "credentials/file_io.hpp"
#include "support/file.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::credentials::fileio {
namespace {

Error sysError(const char* op, const std::string& path, DWORD err) {
  return Error{std::string(op) + " " + path + ": " +
               platform::systemMessage(static_cast<int>(err))};
}

// A name beside path keeps the move on one volume. The process id separates processes and the
// atomic counter separates calls within one, for example ".tmp-41-0", then ".tmp-41-1".
std::string tempNameFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

}  // namespace

// Only the two "not found" codes count as missing; a query that fails otherwise, for example with
// access denied, gives false.
bool isMissing(const std::string& path) {
  if (GetFileAttributesW(text::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD err = GetLastError();
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

Result<std::string> readAll(const std::string& path, size_t maxBytes) {
  // Sharing is granted in full so that this read does not stop another process from writing,
  // replacing or deleting the file meanwhile.
  const file::Handle f(CreateFileW(text::widen(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid()) return sysError("open", path, GetLastError());
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.get(), buf, sizeof buf, &n, nullptr))
      return sysError("read", path, GetLastError());
    // A successful read of zero bytes is the end of the file.
    if (n == 0) return out;
    out.append(buf, n);
    // Tested after appending, so the string can exceed the limit by up to one block before the
    // file is refused.
    if (out.size() > maxBytes) return Error{"read " + path + ": file too large"};
  }
}

Status replaceAtomically(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = tempNameFor(path);
  const std::wstring wtmp = text::widen(tmp);
  Result<file::Handle> created = file::createNew(tmp, mode);
  if (!created) return created.error();
  file::Handle f = std::move(*created);
  // The error code arrives by value, read before the cleanup can change it. The handle is closed
  // first, since an open handle can keep Windows from deleting the file.
  auto fail = [&](const char* op, DWORD err) {
    f.reset();
    DeleteFileW(wtmp.c_str());
    return sysError(op, tmp, err);
  };
  if (!file::writeAll(f.get(), data)) return fail("write", GetLastError());
  // On disk before the rename, so that a crash leaves the old file or the complete new one.
  if (!FlushFileBuffers(f.get())) return fail("sync", GetLastError());
  // Closed before the move, which an open handle could block in the same way.
  f.reset();
  // Without the replace flag the move would fail whenever path already exists; write-through makes
  // it return only once the move has reached the disk.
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
