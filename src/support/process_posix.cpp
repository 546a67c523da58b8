// POSIX child processes: fork and exec with a status pipe that reports a failed exec.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <mutex>
#include <vector>

#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"

extern char** environ;

namespace kmcp::process {

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> findProgramOnPath(std::string_view name) {
  return findProgramOnPath(
      platform::getEnvNonEmpty("PATH"), name, paths::dir(platform::executablePath(), '/'), '/',
      [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
      });
}

namespace {

Error errnoError(const std::string& what, int err) {
  return Error{what + ": " + platform::systemMessage(err)};
}

// The detached children started and not yet reaped. Nobody waits for them, but each that has
// ended is reaped when the next one starts: a host that dies while we run, and is started again,
// does not stay behind as a zombie for the rest of our run.
std::mutex detachedMu;
std::vector<pid_t> detached;

void reapEndedDetached() {
  std::lock_guard lock(detachedMu);
  // 0: still running; the pid, or -1 (reaped already): no longer ours to reap.
  std::erase_if(detached, [](pid_t pid) {
    pid_t r;
    do r = ::waitpid(pid, nullptr, WNOHANG);
    while (r < 0 && errno == EINTR);
    return r != 0;
  });
}

// What the child does between fork and exec, all prepared before the fork.
struct ChildSetup {
  pid_t parent = 0;
  Lifetime lifetime = Lifetime::kChild;
  int in = -1, out = -1, err = -1;  // the child's standard streams, all above 2
  int status = -1;                  // close-on-exec: reads as end of file once exec succeeds
  int maxFd = 0;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

// Only the standard streams reach the program, whether or not the rest was opened close-on-exec.
void closeOthersOnExec(int maxFd) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Reports errno to the parent through the status pipe and ends the child.
[[noreturn]] void failChild(int status) {
  const int e = errno;
  (void)!::write(status, &e, sizeof e);
  ::_exit(127);
}

// Only async-signal-safe calls: another thread may have held a lock at the fork.
[[noreturn]] void execChild(const ChildSetup& s) {
  if (s.lifetime == Lifetime::kBoundToUs) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != s.parent) ::_exit(127);  // the parent thread is already gone
  }
  if (s.lifetime == Lifetime::kDetached) ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(s.in, 0) < 0 || ::dup2(s.out, 1) < 0 || ::dup2(s.err, 2) < 0) failChild(s.status);
  closeOthersOnExec(s.maxFd);
  ::execve(s.program, s.argv, s.envp);
  failChild(s.status);
}

// A descriptor at 3 or above, so that setting up 0, 1 and 2 in the child never overwrites
// another of its sources (our own standard streams may be closed).
Status liftAboveStandardStreams(file::Handle& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return errnoError("fcntl", errno);
  fd.reset(moved);
  return {};
}

Status openNull(file::Handle& fd, int flags) {
  fd.reset(::open("/dev/null", flags | O_CLOEXEC));
  if (!fd.valid()) return errnoError("open /dev/null", errno);
  return liftAboveStandardStreams(fd);
}

Status makePipe(file::Handle& readEnd, file::Handle& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  if (Status s = liftAboveStandardStreams(readEnd); !s) return s;
  return liftAboveStandardStreams(writeEnd);
}

// The child's end of one output stream, and ours when it is piped.
Status connect(Stream mode, file::Handle& childEnd, file::Handle& ourEnd) {
  if (mode == Stream::kNull) return openNull(childEnd, O_WRONLY);
  return makePipe(ourEnd, childEnd);
}

}  // namespace

Result<Child> spawn(const std::string& program, const SpawnOptions& options) {
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv(*e);
    bool drop = false;
    for (const auto& name : options.dropEnv)
      if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=')
        drop = true;
    if (!drop) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  Child child;
  file::Handle in, out, err, statusRead, statusWrite;
  if (Status s = openNull(in, O_RDONLY); !s) return s.error();
  if (Status s = connect(options.output, out, child.output); !s) return s.error();
  if (Status s = connect(options.error, err, child.error); !s) return s.error();
  if (Status s = makePipe(statusRead, statusWrite); !s) return s.error();

  ChildSetup setup;
  setup.parent = ::getpid();
  setup.lifetime = options.lifetime;
  setup.in = in.get();
  setup.out = out.get();
  setup.err = err.get();
  setup.status = statusWrite.get();
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  setup.maxFd = openMax > 0 && openMax < (1 << 30) ? static_cast<int>(openMax) : 1 << 16;
  setup.program = argStore[0].c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  if (options.lifetime == Lifetime::kDetached) reapEndedDetached();
  const pid_t pid = ::fork();
  if (pid == 0) execChild(setup);
  if (pid < 0) return errnoError("fork/exec " + program, errno);
  statusWrite.reset();
  in.reset();
  out.reset();
  err.reset();

  int execErr = 0;
  ssize_t n;
  do n = ::read(statusRead.get(), &execErr, sizeof execErr);
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return errnoError("fork/exec " + program, execErr);
  }
  if (options.lifetime == Lifetime::kDetached) {
    std::lock_guard lock(detachedMu);
    detached.push_back(pid);
  }
  child.pid = pid;
  return child;
}

}  // namespace kmcp::process
