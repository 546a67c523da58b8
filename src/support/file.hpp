// Owned handles and the few file operations several modules share, written once per platform
// (file_posix / file_windows).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "support/result.hpp"

namespace kmcp::file {

#ifdef _WIN32
using NativeHandle = void*;  // HANDLE
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;  // file descriptor
inline constexpr NativeHandle kNoHandle = -1;
#endif

// Owns one handle or descriptor and closes it when it goes.
class Handle {
 public:
  Handle() = default;
  explicit Handle(NativeHandle h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  NativeHandle get() const { return h_; }
  // Windows calls report failure with a null handle or INVALID_HANDLE_VALUE: neither is held.
  bool valid() const {
#ifdef _WIN32
    return h_ != kNoHandle && reinterpret_cast<std::intptr_t>(h_) != -1;
#else
    return h_ != kNoHandle;
#endif
  }
  NativeHandle release() { return std::exchange(h_, kNoHandle); }
  // Closes the handle held, if any, and takes h.
  void reset(NativeHandle h = kNoHandle);

 private:
  NativeHandle h_ = kNoHandle;
};

// Writes all of bytes, however many writes it takes. False when a write fails or writes
// nothing; errno (POSIX) or GetLastError (Windows) then says why.
bool writeAll(NativeHandle h, std::string_view bytes);

// A new file opened for writing; fails when anything, a link included, is at path. Permission
// bits mode on POSIX; the default security on Windows. Errors: "open <path>: <system message>".
Result<Handle> createNew(const std::string& path, unsigned mode);

// The folder for temporary files: TMPDIR, else /tmp (POSIX); GetTempPath with its trailing
// separator (Windows), empty when that fails (GetLastError then says why).
std::string tempDir();

}  // namespace kmcp::file
