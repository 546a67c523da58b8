// Windows forms of the agent process and its private file: a kill-on-close job object keeps the
// agent from outliving us; anonymous pipes (no overlapped I/O) are read by one thread each.
#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/file.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/random.hpp"
#include "support/text.hpp"
#include "tunnel/agent_process.hpp"

namespace kmcp::tunnel {
namespace {

Error lastError(const std::string& what) {
  return Error{what + ": " + platform::systemMessage(static_cast<int>(GetLastError()))};
}

// A security descriptor that lets only the current user in (protected: nothing inherited).
class OwnerOnly {
 public:
  OwnerOnly() {
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return;
    const file::Handle token(opened);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size ? size : 1);
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
      LocalFree(sid);
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                           nullptr);
    }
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

Result<std::unique_ptr<PrivateFile>> PrivateFile::create(std::string_view name,
                                                         std::string_view content) {
  OwnerOnly owner;
  SECURITY_ATTRIBUTES* sa = owner.attributes();
  if (!sa) return lastError("owner-only security descriptor");
  const std::string base = file::tempDir();
  if (base.empty()) return lastError("GetTempPath");
  // A name nobody can predict, so that nobody can take it first.
  Result<std::string> random = platform::randomBytes(sizeof(uint64_t));
  if (!random) return random.error();
  uint64_t salt = 0;
  std::memcpy(&salt, random->data(), sizeof salt);
  std::string folder;
  for (int attempt = 0;; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "%016llx",
                  static_cast<unsigned long long>(salt + attempt));
    folder = paths::join({base, std::string("kmcp-ngrok-") + suffix}, '\\');
    if (CreateDirectoryW(text::widen(folder).c_str(), sa)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt >= 100)
      return lastError("mkdir " + folder);
  }
  const std::string path = paths::join({folder, name}, '\\');
  std::unique_ptr<PrivateFile> made(new PrivateFile(folder, path));
  const file::Handle h(CreateFileW(text::widen(path).c_str(), GENERIC_WRITE, 0, sa, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return lastError("open " + path);
  if (!file::writeAll(h.get(), content)) return lastError("write " + path);
  return made;
}

void PrivateFile::remove() {
  if (!path_.empty()) DeleteFileW(text::widen(path_).c_str());
  if (!folder_.empty()) RemoveDirectoryW(text::widen(folder_).c_str());
  path_.clear();
  folder_.clear();
}

struct AgentProcess::Impl {
  ProcessEvents events;
  process::Child child;  // its job is kill-on-close: closing it kills whatever is left in it
  std::thread waiter;

  static void read(HANDLE pipe, const std::function<void(std::string_view)>& sink) {
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0)
      if (sink) sink(std::string_view(buf, n));
  }

  void run() {
    std::thread out(&Impl::read, child.output.get(), events.onStdout);
    std::thread err(&Impl::read, child.error.get(), events.onStderr);
    WaitForSingleObject(child.process.get(), INFINITE);
    // Descendants holding the pipes open would keep the readers waiting: end them too.
    TerminateJobObject(child.job.get(), 1);
    out.join();
    err.join();
    DWORD code = 1;
    GetExitCodeProcess(child.process.get(), &code);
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
  Result<process::Child> child = process::spawn(program, spawnOptions(args, dropEnv));
  if (!child) return child.error();
  impl->child = std::move(*child);
  impl->waiter = std::thread(&Impl::run, impl.get());
  return std::unique_ptr<AgentProcess>(new AgentProcess(std::move(impl)));
}

void AgentProcess::stop(std::chrono::milliseconds) {
  // The agent cannot be asked to end without a console of its own: end it at once.
  if (!impl_->waiter.joinable()) return;
  TerminateJobObject(impl_->child.job.get(), 1);
  impl_->waiter.join();
}

AgentProcess::~AgentProcess() { stop(std::chrono::milliseconds(0)); }

}  // namespace kmcp::tunnel
