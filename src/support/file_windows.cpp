// Windows forms of the owned handle and the shared file operations.
#include <windows.h>

#include "support/file.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::file {

void Handle::reset(NativeHandle h) {
  if (valid()) CloseHandle(h_);
  h_ = h;
}

bool writeAll(NativeHandle h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // Zero bytes written counts as failure, or the loop would never end.
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

Result<Handle> createNew(const std::string& path, unsigned) {
  // Share mode 0: nobody else can open the file while this handle is held.
  Handle f(CreateFileW(text::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.valid())
    return Error{"open " + path + ": " + platform::systemMessage(static_cast<int>(GetLastError()))};
  return f;
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  // On success n leaves out the terminating null; for too small a buffer it is the size needed, so
  // above MAX_PATH buf holds no usable path.
  if (n == 0 || n > MAX_PATH) return "";
  return text::narrow(std::wstring_view(buf, n));
}

}  // namespace kmcp::file
