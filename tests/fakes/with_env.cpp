// Test launcher for Windows: sets environment variables, then runs a program with the same
// standard handles and returns its exit status. Wine replaces APPDATA, USERPROFILE and the like
// with its own profile's values, so tests set them here, inside the Windows process tree.
//   with_env NAME=VALUE... -- program args...
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// Quotes one argument the way CommandLineToArgvW reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Says on stderr why the launcher could not run the program; returns its status for that.
int failed(const char* what, int status) {
  std::fprintf(stderr, "with_env: %s failed: error %lu\n", what, GetLastError());
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
    const std::wstring kv = argv[i];
    const size_t eq = kv.find(L'=');
    if (eq == std::wstring::npos) {
      std::fprintf(stderr, "with_env: not NAME=VALUE: argument %d\n", i);
      return 125;
    }
    SetEnvironmentVariableW(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  if (++i >= argc) {
    std::fprintf(stderr, "with_env: no program after --\n");
    return 125;
  }
  std::wstring cmdline;
  for (int k = i; k < argc; ++k) {
    if (!cmdline.empty()) cmdline.push_back(L' ');
    cmdline += quoteArg(argv[k]);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  // The program and what it starts end with this launcher, however it ends: tests kill the
  // launcher, and Wine leaves a killed process's children running (holding the test's pipes).
  // Breaking away stays allowed, for programs that start others to outlive them.
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!job) return failed("CreateJobObject", 126);
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return failed("SetInformationJobObject", 126);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(argv[i], cmdline.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                      nullptr, &si, &pi))
    return failed("CreateProcess", 126);
  if (!AssignProcessToJobObject(job, pi.hProcess)) {
    const int status = failed("AssignProcessToJobObject", 126);
    TerminateProcess(pi.hProcess, 126);
    return status;
  }
  ResumeThread(pi.hThread);
  if (WaitForSingleObject(pi.hProcess, INFINITE) != WAIT_OBJECT_0)
    return failed("WaitForSingleObject", 126);
  DWORD code = 1;
  if (!GetExitCodeProcess(pi.hProcess, &code)) return failed("GetExitCodeProcess", 126);
  return static_cast<int>(code);
}
