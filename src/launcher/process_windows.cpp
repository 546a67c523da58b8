// Windows process start: CreateProcessW with NUL streams, outside our job where allowed.
#include <windows.h>

#include <vector>

#include "launcher/process.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::launcher {

bool pathExists(const std::string& path) {
  return GetFileAttributesW(text::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// The command line for a program without arguments, quoted as CommandLineToArgvW reads it.
std::wstring commandLine(const std::wstring& program) {
  return text::widen(text::quoteWindowsArg(text::narrow(program)));
}

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

Result<int64_t> startDetached(const std::string& program) {
  const std::wstring wprogram = text::widen(program);
  std::wstring cmd = commandLine(wprogram);
  const auto fail = [&](DWORD err) {
    return Error{"fork/exec " + program + ": " + platform::systemMessage(static_cast<int>(err))};
  };

  Handle in(openNul(GENERIC_READ)), out(openNul(GENERIC_WRITE)), err(openNul(GENERIC_WRITE));
  if (!in.valid() || !out.valid() || !err.valid()) return fail(GetLastError());

  // Only the three NUL handles are inherited; never our own standard streams (the MCP traffic).
  HANDLE inherit[] = {in.get(), out.get(), err.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail(GetLastError());
  struct Cleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~Cleanup() { DeleteProcThreadAttributeList(a); }
  } cleanup{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr))
    return fail(GetLastError());

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi{};
  const DWORD base = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT |
                     CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  // Clients may run us in a kill-on-close job; the host application must outlive us. A job
  // that forbids breaking away refuses the flag: then start it inside the job.
  BOOL ok =
      CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                     base | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si.StartupInfo, &pi);
  if (!ok && GetLastError() == ERROR_ACCESS_DENIED)
    ok = CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, base, nullptr,
                        nullptr, &si.StartupInfo, &pi);
  if (!ok) return fail(GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int64_t>(pi.dwProcessId);
}

}  // namespace kmcp::launcher
