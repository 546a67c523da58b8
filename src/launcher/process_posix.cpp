// POSIX process start: posix_spawn in a new session with /dev/null streams.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>

#include "launcher/process.hpp"
#include "support/platform.hpp"

// Checks paths with stat and starts a program through posix_spawn, whose file actions and
// attributes prepare the child's streams and session before the program runs. The child receives
// this process's environment through environ.
extern char** environ;

namespace kmcp::launcher {

bool pathExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

Result<int64_t> startDetached(const std::string& program) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Our pipe, sockets and log file stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  // posix_spawn returns the error number itself, so rc, not errno, feeds the message. It does not
  // search PATH either.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error{"fork/exec " + program + ": " + platform::systemMessage(rc)};
  return static_cast<int64_t>(pid);
}

}  // namespace kmcp::launcher
