// Machine identity on Windows: the MachineGuid value, read through the registry tool "reg".
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "credentials/machine_id.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::credentials {
namespace {

// reg answers within milliseconds; a hung child must not hang the caller.
constexpr DWORD kTimeoutMs = 10000;
constexpr size_t kMaxOutput = 64 * 1024;

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

// The program on PATH, absolute entries only: CreateProcess's own search would look in the
// program's folder and the current folder first, where a planted reg.exe could wait.
std::optional<std::wstring> findOnPath(std::string_view exeName) {
  for (const std::string& dir : absoluteSearchDirs(platform::getEnvNonEmpty("PATH"))) {
    const std::wstring candidate = text::widen(paths::join({dir, exeName}, '\\'));
    const DWORD attrs = GetFileAttributesW(candidate.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::nullopt;
}

// An inheritable handle on the null device; nullptr on failure.
HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                         nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

// Runs exe with args; standard input empty, standard error discarded. The output when the
// program ran to a zero exit status within the time limit.
std::optional<std::string> runCapture(const std::wstring& exe,
                                      const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle readEnd, writeEnd;
  if (!CreatePipe(&readEnd.h, &writeEnd.h, &sa, 0)) return std::nullopt;
  // Only the child's end is inherited.
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  Handle nulIn, nulErr;
  nulIn.h = openNul(GENERIC_READ);
  nulErr.h = openNul(GENERIC_WRITE);
  if (!nulIn.h || !nulErr.h) return std::nullopt;

  // Hand the child these three handles and no other inheritable handle of this process.
  HANDLE inherit[3] = {nulIn.h, writeEnd.h, nulErr.h};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return std::nullopt;
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attrGuard{attrs};
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 sizeof inherit, nullptr, nullptr))
    return std::nullopt;

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nulIn.h;
  si.StartupInfo.hStdOutput = writeEnd.h;
  si.StartupInfo.hStdError = nulErr.h;
  si.lpAttributeList = attrs;

  std::string cmdUtf8 = text::quoteWindowsArg(text::narrow(exe));
  for (const std::string& a : args) cmdUtf8 += " " + text::quoteWindowsArg(a);
  std::wstring cmdLine = text::widen(cmdUtf8);

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmdLine.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                      &si.StartupInfo, &pi))
    return std::nullopt;
  Handle process, thread;
  process.h = pi.hProcess;
  thread.h = pi.hThread;
  // The child holds its own copies now; ours would keep the pipe from ever reporting its end.
  writeEnd.reset();
  nulIn.reset();
  nulErr.reset();

  // Poll the pipe so that the whole run, output included, stays within the time limit.
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  bool exited = false;
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(readEnd.h, nullptr, 0, nullptr, &avail, nullptr)) break;  // writer gone
    if (avail > 0) {
      std::vector<char> buf(avail);
      DWORD got = 0;
      if (!ReadFile(readEnd.h, buf.data(), avail, &got, nullptr)) break;
      out.append(buf.data(), got);
      if (out.size() > kMaxOutput) break;
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (!exited) exited = WaitForSingleObject(process.h, 10) == WAIT_OBJECT_0;
    else Sleep(10);
  }
  const DWORD left = static_cast<DWORD>(std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
             .count()));
  if (WaitForSingleObject(process.h, left) != WAIT_OBJECT_0) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, 1000);
    return std::nullopt;
  }
  DWORD code = 1;
  if (!GetExitCodeProcess(process.h, &code) || code != 0 || out.size() > kMaxOutput)
    return std::nullopt;
  return out;
}

}  // namespace

std::string getWindowsMachineID() {
  const std::optional<std::wstring> reg = findOnPath("reg.exe");
  if (!reg) return fallbackMachineID();
  const std::optional<std::string> out = runCapture(
      *reg,
      {"query", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"});
  if (!out) return fallbackMachineID();
  return parseRegOutput(*out).value_or(fallbackMachineID());
}

}  // namespace kmcp::credentials
