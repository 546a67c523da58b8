// The agent's child process and its private configuration file, written once per platform
// (agent_process_posix / agent_process_windows).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/result.hpp"

namespace kmcp::tunnel {

// A file readable by this user only, in a fresh folder of its own below the temp folder.
// Removing it removes the folder too.
class PrivateFile {
 public:
  static Result<std::unique_ptr<PrivateFile>> create(std::string_view name,
                                                     std::string_view content);
  ~PrivateFile() { remove(); }
  PrivateFile(const PrivateFile&) = delete;
  PrivateFile& operator=(const PrivateFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& folder() const { return folder_; }
  // Deletes the file and its folder; idempotent.
  void remove();

 private:
  PrivateFile(std::string folder, std::string path)
      : folder_(std::move(folder)), path_(std::move(path)) {}
  std::string folder_;
  std::string path_;
};

// Called on the process's own threads: output as it arrives (any chunking), then the exit
// status once, after both streams have ended and the process is gone.
struct ProcessEvents {
  std::function<void(std::string_view bytes)> onStdout;
  std::function<void(std::string_view bytes)> onStderr;
  std::function<void(int status)> onExit;
};

// How the agent is started on every platform: args, our environment less dropEnv, standard input
// on the null device, both output streams piped to us, and bound to our lifetime.
process::SpawnOptions spawnOptions(const std::vector<std::string>& args,
                                   const std::vector<std::string>& dropEnv);

// A child process with standard input on the null device and both output streams piped to us.
// It never outlives this program: it is killed if this program ends, however it ends
// (Linux: parent-death signal; Windows: a kill-on-close job object).
class AgentProcess {
 public:
  // Starts program (a full path) with args and the current environment less the variables
  // named in dropEnv. Returns once the program runs or could not be started.
  static Result<std::unique_ptr<AgentProcess>> start(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     const std::vector<std::string>& dropEnv,
                                                     ProcessEvents events);
  // Ends the process (asking first, where the platform can ask, for up to grace) and waits until
  // its exit has been delivered. Idempotent; must not be called from an event callback.
  void stop(std::chrono::milliseconds grace);
  ~AgentProcess();

  struct Impl;

 private:
  explicit AgentProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kmcp::tunnel
