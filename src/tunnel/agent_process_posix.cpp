// POSIX forms of the agent process and its private file: started from a thread that lives as
// long as the child (the parent-death signal follows the forking thread, not the process).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "support/file.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "tunnel/agent_process.hpp"

namespace kmcp::tunnel {

Result<std::unique_ptr<PrivateFile>> PrivateFile::create(std::string_view name,
                                                         std::string_view content) {
  std::string folder = paths::join({file::tempDir(), "kmcp-ngrok-XXXXXX"}, '/');
  if (!::mkdtemp(folder.data()))
    return Error{"mkdtemp " + folder + ": " + platform::systemMessage(errno)};
  const std::string path = paths::join({folder, name}, '/');
  std::unique_ptr<PrivateFile> made(new PrivateFile(folder, path));
  Result<file::Handle> created = file::createNew(path, 0600);
  if (!created) return created.error();
  if (!file::writeAll(created->get(), content))
    return Error{"write " + path + ": " + platform::systemMessage(errno)};
  if (::close(created->release()) != 0)
    return Error{"close " + path + ": " + platform::systemMessage(errno)};
  return made;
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

  // The forking thread: starts the child, then pumps its output until it has exited.
  void run(std::string program, process::SpawnOptions options, std::promise<Status> started) {
    Result<process::Child> spawned = process::spawn(program, options);
    if (!spawned) {
      started.set_value(spawned.error());
      return;
    }
    process::Child& child = *spawned;
    {
      std::lock_guard lock(mu);
      pid = static_cast<pid_t>(child.pid);
    }
    started.set_value(Status{});
    pump(child.output.get(), child.error.get());
    child.output.reset();
    child.error.reset();

    // Wait without reaping first, so that a concurrent signal never reaches a reused pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int raw = 0;
    {
      std::lock_guard lock(mu);
      while (::waitpid(static_cast<pid_t>(child.pid), &raw, 0) < 0 && errno == EINTR) {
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
    file::Handle pidfd;  // empty where pidfd_open is unavailable
#ifdef SYS_pidfd_open
    {
      std::lock_guard lock(mu);
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
      pollfd fds[3] = {{outOpen ? outFd : -1, POLLIN, 0},
                       {errOpen ? errFd : -1, POLLIN, 0},
                       {pidfd.get(), POLLIN, 0}};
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
  impl->thread =
      std::thread(&Impl::run, impl.get(), program, spawnOptions(args, dropEnv), std::move(started));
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
