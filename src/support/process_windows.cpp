// Windows child processes: CreateProcessW with an explicit list of the handles the child gets.
#include <windows.h>

#include <cwchar>
#include <vector>

#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace kmcp::process {

bool pathExists(const std::string& path) {
  return GetFileAttributesW(text::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> findProgramOnPath(std::string_view name) {
  return findProgramOnPath(platform::getEnvNonEmpty("PATH"), name,
                           paths::dir(platform::executablePath(), '\\'), '\\',
                           [](const std::string& p) {
                             const DWORD a = GetFileAttributesW(text::widen(p).c_str());
                             return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
                           });
}

namespace {

Error lastError(const std::string& what) {
  return Error{what + ": " + platform::systemMessage(static_cast<int>(GetLastError()))};
}

// An inheritable handle on the null device.
Status openNul(file::Handle& h, DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                           0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) return lastError("open NUL");
  h.reset(nul);
  return {};
}

// The child's end of one output stream, and ours when it is piped.
Status connect(Stream mode, file::Handle& childEnd, file::Handle& ourEnd) {
  if (mode == Stream::kNull) return openNul(childEnd, GENERIC_WRITE);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return lastError("pipe");
  ourEnd.reset(readEnd);
  childEnd.reset(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  return {};
}

// The command line, each part quoted as CommandLineToArgvW (and the C runtimes) read it back.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = text::quoteWindowsArg(program);
  for (const auto& a : args) line += " " + text::quoteWindowsArg(a);
  return text::widen(line);
}

// Our environment less the names in drop, as a CreateProcessW block; nothing when nothing is
// dropped, so that the child inherits ours unchanged.
std::optional<std::wstring> environmentBlock(const std::vector<std::string>& drop) {
  if (drop.empty()) return std::nullopt;
  std::vector<std::wstring> wdrop;
  for (const auto& d : drop) wdrop.push_back(text::widen(d));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* e = env; *e; e += wcslen(e) + 1) {
      const std::wstring kv(e);
      // Entries such as "=C:=C:\dir" start with '=': their name ends at the second one.
      const std::wstring name = kv.substr(0, kv.find(L'=', 1));
      bool dropped = false;
      for (const auto& d : wdrop)
        if (_wcsicmp(name.c_str(), d.c_str()) == 0) dropped = true;
      if (!dropped) block.append(kv).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');
  return block;
}

// A thread attribute list naming the only handles the child inherits.
class InheritList {
 public:
  Status init(HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = get();
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
      return lastError("process attributes");
    initialised_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                   count * sizeof(HANDLE), nullptr, nullptr))
      return lastError("process attributes");
    return {};
  }
  ~InheritList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
  }

 private:
  std::vector<unsigned char> buffer_;
  bool initialised_ = false;
};

Status makeKillOnCloseJob(file::Handle& job) {
  job.reset(CreateJobObjectW(nullptr, nullptr));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.valid() || !SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation,
                                               &limits, sizeof limits))
    return lastError("job object");
  return {};
}

}  // namespace

Result<Child> spawn(const std::string& program, const SpawnOptions& options) {
  Child child;
  file::Handle in, out, err;
  if (Status s = openNul(in, GENERIC_READ); !s) return s.error();
  if (Status s = connect(options.output, out, child.output); !s) return s.error();
  if (Status s = connect(options.error, err, child.error); !s) return s.error();
  if (options.lifetime == Lifetime::kBoundToUs) {
    if (Status s = makeKillOnCloseJob(child.job); !s) return s.error();
  }

  // Only the three standard handles reach the child, whatever else is inheritable right now (our
  // own standard streams carry the MCP traffic).
  HANDLE inherited[3] = {in.get(), out.get(), err.get()};
  InheritList inherit;
  if (Status s = inherit.init(inherited, 3); !s) return s.error();
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in.get();
  si.StartupInfo.hStdOutput = out.get();
  si.StartupInfo.hStdError = err.get();
  si.lpAttributeList = inherit.get();

  const std::wstring wprogram = text::widen(program);
  std::wstring cmd = commandLine(program, options.args);
  std::optional<std::wstring> env = environmentBlock(options.dropEnv);
  DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
  switch (options.lifetime) {
    case Lifetime::kChild:
      flags |= CREATE_NO_WINDOW;
      break;
    case Lifetime::kDetached:
      flags |= CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
      break;
    case Lifetime::kBoundToUs:
      // Suspended until it is in its job, so that not even its first instruction runs outside.
      flags |= CREATE_NO_WINDOW | CREATE_SUSPENDED;
      break;
  }
  PROCESS_INFORMATION pi{};
  auto create = [&](DWORD f) {
    return CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, TRUE, f,
                          env ? env->data() : nullptr, nullptr, &si.StartupInfo, &pi);
  };
  BOOL created;
  if (options.lifetime == Lifetime::kDetached) {
    // A job that forbids breaking away refuses the flag: then the child starts inside it.
    created = create(flags | CREATE_BREAKAWAY_FROM_JOB);
    if (!created && GetLastError() == ERROR_ACCESS_DENIED) created = create(flags);
  } else {
    created = create(flags);
  }
  if (!created) return lastError("fork/exec " + program);
  const file::Handle thread(pi.hThread);
  child.process.reset(pi.hProcess);
  child.pid = pi.dwProcessId;
  if (child.job.valid()) {
    if (!AssignProcessToJobObject(child.job.get(), pi.hProcess)) {
      Error e = lastError("assign the child to its job object");
      TerminateProcess(pi.hProcess, 1);
      return e;
    }
    ResumeThread(pi.hThread);
  }
  return child;
}

}  // namespace kmcp::process
