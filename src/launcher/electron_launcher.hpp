// Finding the host application's executable, starting it, and waiting for its pipe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace kmcp::launcher {

// The host executable's file name on this platform.
#ifdef _WIN32
inline constexpr const char* kHostExecutable = "kestrion.exe";
#else
inline constexpr const char* kHostExecutable = "kestrion";
#endif

// Looks for the host's pipe: its path when it exists, else the "not running" error. The
// bridge owns the pipe, so it hands the probe in.
using SocketProbe = std::function<boost::asio::awaitable<Result<std::string>>()>;

struct LaunchTimeouts {
  int probeCount = 30;
  std::chrono::milliseconds probeDelay{std::chrono::seconds(2)};
};

// The nine install locations, in search order, for an executable in exeDir; getEnv reads the
// environment. Pure, so the list can be checked without touching the file system.
std::vector<std::string> electronCandidates(
    const std::string& exeDir, const std::function<std::string(const std::string&)>& getEnv);

Result<std::string> findElectronExecutable();

// Starts the program with no arguments, our environment and working directory, its standard
// streams on the null device, detached so that it outlives us. Returns the process id.
Result<int64_t> startDetached(const std::string& program);

// Starts the host executable detached from our standard streams; logs its PID.
Status launchElectron();

// Probes up to maxRetries times, retryDelay apart (a timer, not a sleeping thread).
boost::asio::awaitable<Result<std::string>> waitForSocket(boost::asio::any_io_executor executor,
                                                          SocketProbe findSocketPath,
                                                          int maxRetries,
                                                          std::chrono::milliseconds retryDelay);

// Starts the host application unless its pipe is already there, then waits for the pipe.
boost::asio::awaitable<Status> ensureElectronRunning(boost::asio::any_io_executor executor,
                                                     SocketProbe findSocketPath,
                                                     LaunchTimeouts timeouts);

}  // namespace kmcp::launcher
