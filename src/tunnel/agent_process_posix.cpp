// POSIX forms of the agent process and its private file: fork/exec from a thread that lives as
// long as the child (the parent-death signal follows the forking thread, not the process).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "support/paths.hpp"
#include "support/platform.hpp"
#include "tunnel/agent_output.hpp"
#include "tunnel/agent_process.hpp"

extern char** environ;

namespace kmcp::tunnel {

Result<std::string> findAgentProgram() {
  const std::string found = findOnPath(
      platform::getEnvNonEmpty("PATH"), "ngrok", paths::dir(platform::executablePath(), '/'), '/',
      [](const std::string& p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
      });
  if (found.empty()) return Error{"exec: \"ngrok\": executable file not found in $PATH"};
  return found;
}

Result<std::unique_ptr<PrivateFile>> PrivateFile::create(std::string_view name,
                                                         std::string_view content) {
  std::string base = platform::getEnvNonEmpty("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string folder = paths::join({base, "kmcp-ngrok-XXXXXX"}, '/');
  if (!::mkdtemp(folder.data()))
    return Error{"mkdtemp " + folder + ": " + platform::systemMessage(errno)};
  const std::string path = paths::join({folder, name}, '/');
  std::unique_ptr<PrivateFile> file(new PrivateFile(folder, path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"open " + path + ": " + platform::systemMessage(errno)};
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      return Error{"write " + path + ": " + platform::systemMessage(err)};
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error{"close " + path + ": " + platform::systemMessage(errno)};
  return file;
}

void PrivateFile::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  path_.clear();
  folder_.clear();
}

struct AgentProcess::Impl {
  ProcessEvents events;
  std::thread thread;

  std::mutex mu;
  std::condition_variable cv;
  pid_t pid = -1;
  bool reaped = false;     // the pid may belong to another process now: never signal it
  bool delivered = false;  // onExit has returned

  void signal(int sig) {
    std::lock_guard lock(mu);
    if (pid > 0 && !reaped) ::kill(pid, sig);
  }

  // Child side of fork: only async-signal-safe calls until exec.
  [[noreturn]] static void execChild(pid_t parent, int devnull, int out, int err, int status,
                                     const char* program, char* const* argv, char* const* envp) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != parent) ::_exit(127);  // the parent thread is already gone
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
      const int e = errno;
      (void)!::write(status, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program, argv, envp);
    const int e = errno;
    (void)!::write(status, &e, sizeof e);
    ::_exit(127);
  }

  // The forking thread: starts the child, then pumps its output until it has exited.
  void run(std::string program, std::vector<std::string> args, std::vector<std::string> dropEnv,
           std::promise<Status> started) {
    std::vector<std::string> argStore;
    argStore.push_back(program);
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      bool drop = false;
      for (const auto& name : dropEnv)
        if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=')
          drop = true;
      if (!drop) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    int out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto closeAll = [&] {
      for (int fd : {out[0], out[1], err[0], err[1], status[0], status[1], devnull})
        if (fd >= 0) ::close(fd);
    };
    if (devnull < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        ::pipe2(status, O_CLOEXEC) != 0) {
      const int e = errno;
      closeAll();
      started.set_value(Error{"pipe: " + platform::systemMessage(e)});
      return;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
      execChild(parent, devnull, out[1], err[1], status[1], argStore[0].c_str(), argv.data(),
                envp.data());
    if (child < 0) {
      const int e = errno;
      closeAll();
      started.set_value(Error{"fork/exec " + program + ": " + platform::systemMessage(e)});
      return;
    }
    for (int* fd : {&out[1], &err[1], &status[1]}) {
      ::close(*fd);
      *fd = -1;
    }
    ::close(devnull);
    int execErr = 0;
    ssize_t n;
    do n = ::read(status[0], &execErr, sizeof execErr);
    while (n < 0 && errno == EINTR);
    ::close(status[0]);
    if (n > 0) {
      ::waitpid(child, nullptr, 0);
      ::close(out[0]);
      ::close(err[0]);
      started.set_value(Error{"fork/exec " + program + ": " + platform::systemMessage(execErr)});
      return;
    }
    {
      std::lock_guard lock(mu);
      pid = child;
    }
    started.set_value(Status{});
    pump(out[0], err[0]);
    ::close(out[0]);
    ::close(err[0]);

    // Wait without reaping first, so that a concurrent signal never reaches a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int raw = 0;
    {
      std::lock_guard lock(mu);
      while (::waitpid(child, &raw, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    const int code = WIFEXITED(raw)     ? WEXITSTATUS(raw)
                     : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw)
                                        : -1;
    if (events.onExit) events.onExit(code);
    std::lock_guard lock(mu);
    delivered = true;
    cv.notify_all();
  }

  // Delivers output until both streams end, or until the child has exited and what it left in
  // the pipes is read (a descendant holding a pipe open must not keep us waiting).
  void pump(int outFd, int errFd) {
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);
    int pidfd = -1;
#ifdef SYS_pidfd_open
    {
      std::lock_guard lock(mu);
      pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }
#endif
    bool outOpen = true, errOpen = true, exited = false;
    char buf[8192];
    auto drain = [&](int fd, bool& open, const std::function<void(std::string_view)>& sink) {
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          if (sink) sink(std::string_view(buf, static_cast<size_t>(n)));
          if (!exited) return;  // one read per wake-up while running keeps both streams moving
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) open = false;
        return;
      }
    };
    while ((outOpen || errOpen) && !exited) {
      pollfd fds[3] = {
          {outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) exited = true;
      if (fds[0].revents) drain(outFd, outOpen, events.onStdout);
      if (fds[1].revents) drain(errFd, errOpen, events.onStderr);
    }
    if (exited) {
      if (outOpen) drain(outFd, outOpen, events.onStdout);
      if (errOpen) drain(errFd, errOpen, events.onStderr);
    }
    if (pidfd >= 0) ::close(pidfd);
  }
};

AgentProcess::AgentProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          const std::vector<std::string>& dropEnv,
                                                          ProcessEvents events) {
  auto impl = std::make_unique<Impl>();
  impl->events = std::move(events);
  std::promise<Status> started;
  auto result = started.get_future();
  impl->thread = std::thread(&Impl::run, impl.get(), program, args, dropEnv, std::move(started));
  if (Status s = result.get(); !s) {
    impl->thread.join();
    return s.error();
  }
  return std::unique_ptr<AgentProcess>(new AgentProcess(std::move(impl)));
}

void AgentProcess::stop(std::chrono::milliseconds grace) {
  if (!impl_->thread.joinable()) return;
  impl_->signal(SIGTERM);
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_for(lock, grace, [&] { return impl_->delivered; })) {
      lock.unlock();
      impl_->signal(SIGKILL);
    }
  }
  impl_->thread.join();
}

AgentProcess::~AgentProcess() { stop(std::chrono::milliseconds(0)); }

}  // namespace kmcp::tunnel
