// Locating, starting and waiting for the host application.
#include "launcher/electron_launcher.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace asio = boost::asio;

namespace kmcp::launcher {

// Gets the host application running and reports when its socket can be found.
// ensureElectronRunning probes first; if that fails, launchElectron starts the first path from
// electronCandidates that exists, and waitForSocket repeats the probe on a timer until it succeeds
// or the attempts run out. No state is kept between calls. Failures come back as Error values, and
// launchElectron and ensureElectronRunning put their own words in front of spawn and wait errors.
std::vector<std::string> electronCandidates(
    const std::string& exeDir, const std::function<std::string(const std::string&)>& getEnv) {
  const std::string exe = kHostExecutable;
  const std::string localAppData = getEnv("LOCALAPPDATA");
  const std::string programFiles = getEnv("ProgramFiles");
  const std::string programFilesX86 = getEnv("ProgramFiles(x86)");
  return {
      paths::join({exeDir, exe}),
      paths::join({exeDir, "..", exe}),
      paths::join({exeDir, "..", "..", exe}),
      paths::join({localAppData, "Programs", "Kestrion Zirezud", exe}),
      paths::join({localAppData, "Programs", "kestrion", exe}),
      paths::join({programFiles, "Kestrion Zirezud", exe}),
      paths::join({programFiles, "kestrion", exe}),
      paths::join({programFilesX86, "Kestrion Zirezud", exe}),
      paths::join({programFilesX86, "kestrion", exe}),
  };
}

Result<std::string> findElectronExecutable() {
  const std::string self = platform::executablePath();
  // When our own path is unknown, the exeDir entries become relative to the working directory and
  // the search still runs.
  const std::string exeDir = self.empty() ? "." : paths::dir(self);
  const auto candidates = electronCandidates(
      exeDir, [](const std::string& name) { return platform::getEnvNonEmpty(name); });
  // The first hit wins, so a copy beside our executable is started even when another one is
  // installed under ProgramFiles.
  for (const auto& path : candidates) {
    if (process::pathExists(path)) {
      log::line("[Launcher] Found Electron executable at: " + path);
      return path;
    }
  }
  std::string list;
  for (const auto& path : candidates) list += (list.empty() ? "" : " ") + path;
  return Error{"Electron executable not found. Searched in: [" + list + "]"};
}

Result<int64_t> startDetached(const std::string& program) {
  process::SpawnOptions options;
  options.lifetime = process::Lifetime::kDetached;
  Result<process::Child> child = process::spawn(program, options);
  if (!child) return child.error();
  return child->pid;
}

// Success means only that the process was created; whether the application really comes up is
// learned from waitForSocket.
Status launchElectron() {
  auto exe = findElectronExecutable();
  if (!exe) return exe.error();
  log::line("[Launcher] Starting Electron application: " + *exe);
  auto pid = startDetached(*exe);
  if (!pid) return Error{"failed to start Electron: " + pid.error().message};
  log::line("[Launcher] Electron process started (PID: " + std::to_string(*pid) + ")");
  return {};
}

// The probe is taken by value because the coroutine suspends between attempts: its frame keeps the
// copy alive until the last one.
asio::awaitable<Result<std::string>> waitForSocket(asio::any_io_executor executor,
                                                   SocketProbe findSocketPath, int maxRetries,
                                                   std::chrono::milliseconds retryDelay) {
  log::line("[Launcher] Waiting for Electron to start (max " + std::to_string(maxRetries) +
            " retries)...");
  asio::steady_timer timer(executor);
  // With maxRetries at zero or below the loop is skipped, and the error is returned without a
  // single probe.
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    auto path = co_await findSocketPath();
    if (path) {
      log::line("[Launcher] Socket found after " + std::to_string(attempt) + " attempts: " + *path);
      co_return std::move(*path);
    }
    // No wait follows the last attempt: the default 30 probes, 2 seconds apart, make 29 waits, so
    // failure takes about 58 seconds plus the probes' own time.
    if (attempt < maxRetries) {
      log::line("[Launcher] Socket not found (attempt " + std::to_string(attempt) + "/" +
                std::to_string(maxRetries) + "), waiting " + text::formatDuration(retryDelay) +
                "...");
      timer.expires_after(retryDelay);
      // as_tuple returns the timer's error code as a value instead of throwing it. The code is
      // dropped, since the next probe decides what happens.
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  co_return Error{"socket not available after " + std::to_string(maxRetries) + " retries"};
}

asio::awaitable<Status> ensureElectronRunning(asio::any_io_executor executor,
                                              SocketProbe findSocketPath, LaunchTimeouts timeouts) {
  // Any probe error counts as "not running" here, whatever its cause, and leads to a launch.
  if (auto path = co_await findSocketPath(); path) {
    log::line("[Launcher] Electron already running (socket found)");
    co_return Status{};
  }
  log::line("[Launcher] Electron not running, attempting to start it...");
  if (Status s = launchElectron(); !s)
    co_return Error{"failed to launch Electron: " + s.error().message};
  auto path =
      co_await waitForSocket(executor, findSocketPath, timeouts.probeCount, timeouts.probeDelay);
  if (!path) co_return Error{"Electron started but socket not available: " + path.error().message};
  log::line("[Launcher] Electron started successfully");
  co_return Status{};
}

}  // namespace kmcp::launcher
