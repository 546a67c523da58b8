// Windows forms of the agent process and its private file: a kill-on-close job object keeps the
// agent from outliving us; anonymous pipes (no overlapped I/O) are read by one thread each.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <thread>
#include <vector>

#include "support/clock.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"
#include "tunnel/agent_output.hpp"
#include "tunnel/agent_process.hpp"

namespace kmcp::tunnel {
namespace {

Error lastError(const std::string& what) {
  return Error{what + ": " + platform::systemMessage(static_cast<int>(GetLastError()))};
}

// Quotes one argument the way CommandLineToArgvW (and the agent's runtime) reads it back.
std::wstring quoteArg(const std::wstring& arg) {
  return text::widen(text::quoteWindowsArg(text::narrow(arg)));
}

// A security descriptor that lets only the current user in (protected: nothing inherited).
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
      LocalFree(sid);
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                           nullptr);
    }
    CloseHandle(token);
  }
  ~OwnerOnly() {
    if (sd_) LocalFree(sd_);
  }
  SECURITY_ATTRIBUTES* attributes() {
    if (!sd_) return nullptr;
    sa_ = {sizeof sa_, sd_, FALSE};
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

Result<std::string> findAgentProgram() {
  const std::string found =
      findOnPath(platform::getEnvNonEmpty("PATH"), "ngrok.exe",
                 paths::dir(platform::executablePath(), '\\'), '\\', [](const std::string& p) {
                   const DWORD a = GetFileAttributesW(text::widen(p).c_str());
                   return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
                 });
  if (found.empty()) return Error{"exec: \"ngrok\": executable file not found in %PATH%"};
  return found;
}

Result<std::unique_ptr<PrivateFile>> PrivateFile::create(std::string_view name,
                                                         std::string_view content) {
  OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = owner.attributes();
  if (!sa) return lastError("owner-only security descriptor");
  wchar_t tmp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return lastError("GetTempPath");
  const std::string base = text::narrow(std::wstring_view(tmp, n));
  std::string folder;
  for (int attempt = 0;; ++attempt) {
    const uint64_t salt =
        static_cast<uint64_t>(clock::unixNanos()) ^ (uint64_t{GetCurrentProcessId()} << 32);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(salt + attempt));
    folder = paths::join({base, std::string("kmcp-ngrok-") + suffix}, '\\');
    if (CreateDirectoryW(text::widen(folder).c_str(), sa)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt >= 100)
      return lastError("mkdir " + folder);
  }
  const std::string path = paths::join({folder, name}, '\\');
  std::unique_ptr<PrivateFile> file(new PrivateFile(folder, path));
  HANDLE h = CreateFileW(text::widen(path).c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open " + path);
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
        written == 0) {
      Error e = lastError("write " + path);
      CloseHandle(h);
      return e;
    }
    rest.remove_prefix(written);
  }
  CloseHandle(h);
  return file;
}

void PrivateFile::remove() {
  if (!path_.empty()) DeleteFileW(text::widen(path_).c_str());
  if (!folder_.empty()) RemoveDirectoryW(text::widen(folder_).c_str());
  path_.clear();
  folder_.clear();
}

struct AgentProcess::Impl {
  ProcessEvents events;
  HANDLE job = nullptr;
  HANDLE process = nullptr;
  HANDLE outRead = nullptr;
  HANDLE errRead = nullptr;
  std::thread waiter;

  ~Impl() {
    for (HANDLE h : {outRead, errRead, process, job})
      if (h) CloseHandle(h);  // closing the job kills whatever is left in it
  }

  static void read(HANDLE pipe, const std::function<void(std::string_view)>& sink) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
      if (sink) sink(std::string_view(buf, n));
  }

  void run() {
    std::thread out(&Impl::read, outRead, events.onStdout);
    std::thread err(&Impl::read, errRead, events.onStderr);
    WaitForSingleObject(process, INFINITE);
    // Descendants holding the pipes open would keep the readers waiting: end them too.
    TerminateJobObject(job, 1);
    out.join();
    err.join();
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    if (events.onExit) events.onExit(static_cast<int>(code));
  }
};

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& dropEnv,
                                                          ProcessEvents events) {
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outWrite = nullptr, errWrite = nullptr;
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  auto closeChildEnds = [&] {
    for (HANDLE h : {outWrite, errWrite, nul})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };
  if (nul == INVALID_HANDLE_VALUE) return lastError("open NUL");
  if (!CreatePipe(&impl->outRead, &outWrite, &inherit, 0) ||
      !CreatePipe(&impl->errRead, &errWrite, &inherit, 0)) {
    Error e = lastError("pipe");
    closeChildEnds();
    return e;
  }
  SetHandleInformation(impl->outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl->errRead, HANDLE_FLAG_INHERIT, 0);

  impl->job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!impl->job || !SetInformationJobObject(impl->job, JobObjectExtendedLimitInformation, &limits,
                                             sizeof limits)) {
    Error e = lastError("job object");
    closeChildEnds();
    return e;
  }

  // Only the three standard handles reach the child, whatever else is inheritable right now.
  HANDLE inherited[3] = {nul, outWrite, errWrite};
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    Error e = lastError("process attributes");
    closeChildEnds();
    return e;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = outWrite;
  si.StartupInfo.hStdError = errWrite;
  si.lpAttributeList = attrs;

  const std::wstring wprogram = text::widen(program);
  std::wstring cmdline = quoteArg(wprogram);
  for (const auto& a : args) cmdline += L" " + quoteArg(text::widen(a));

  // The current environment less dropEnv (names compare without regard to case).
  std::wstring envBlock;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      const std::wstring kv(e);
      const size_t eq = kv.find(L'=', 1);
      const std::wstring name = kv.substr(0, eq);
      bool drop = false;
      for (const auto& d : dropEnv)
        if (_wcsicmp(name.c_str(), text::widen(d).c_str()) == 0) drop = true;
      if (!drop) envBlock.append(kv).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  envBlock.push_back(L'\0');
  if (envBlock.size() == 1) envBlock.push_back(L'\0');

  PROCESS_INFORMATION pi{};
  const BOOL created = CreateProcessW(wprogram.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                      CREATE_SUSPENDED | CREATE_NO_WINDOW |
                                          CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                      envBlock.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD createError = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  closeChildEnds();
  if (!created) {
    SetLastError(createError);
    return lastError("fork/exec " + program);
  }
  impl->process = pi.hProcess;
  if (!AssignProcessToJobObject(impl->job, pi.hProcess)) {
    Error e = lastError("assign the agent to its job object");
    TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    return e;
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  impl->waiter = std::thread(&Impl::run, impl.get());
  return std::unique_ptr<AgentProcess>(new AgentProcess(std::move(impl)));
}

void AgentProcess::stop(std::chrono::milliseconds) {
  // The agent cannot be asked to end without a console of its own: end it at once.
  if (!impl_->waiter.joinable()) return;
  TerminateJobObject(impl_->job, 1);
  impl_->waiter.join();
}

AgentProcess::~AgentProcess() { stop(std::chrono::milliseconds(0)); }

}  // namespace kmcp::tunnel
