/*
 * Checks how the launcher finds the Electron executable, starts it and waits for its socket. The
 * search tests compare the nine candidate paths, first through a made-up variable lookup, then
 * through the process environment, which the fixture points into a temp dir. The waiting tests
 * pass in a coroutine that plays the socket probe and drive it with runOnLoop, so they need no
 * running Electron. Log lines and error texts are compared word for word, so a change of wording
 * in the launcher has to be repeated here.
 */
#include "launcher/electron_launcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/log_capture.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"
#include "testing/run_on_loop.hpp"
#include "testing/test_env.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace kmcp::launcher;
using namespace std::chrono_literals;

using kmcp::testing::LogCapture;
using kmcp::testing::runOnLoop;
using kmcp::testing::ScopedEnv;
using kmcp::testing::TempDir;

namespace {

// A path written with '|' for the platform's separator.
std::string p(std::string s) {
  for (char& c : s)
    if (c == '|') c = kmcp::platform::kSeparator;
  return s;
}

const std::string kExe = kHostExecutable;

// The three install-root variables point into a private, empty temp dir for each test.
class LauncherEnv : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: dir_ needs tmp_, the variables need
  // dir_, and the variables are gone before the directory is.
  TempDir tmp_{"kmcp-launcher-"};
  const fs::path dir_ = tmp_.path();
  ScopedEnv localAppData_{"LOCALAPPDATA", (dir_ / "LOCALAPPDATA").string()};
  ScopedEnv programFiles_{"ProgramFiles", (dir_ / "ProgramFiles").string()};
  ScopedEnv programFilesX86_{"ProgramFiles(x86)", (dir_ / "ProgramFiles(x86)").string()};
};

}  // namespace

TEST(Launcher, NineCandidatesInOrder) {
  // One root is written without a trailing separator and one with it; both must give paths with a
  // single separator.
  std::map<std::string, std::string> env = {{"LOCALAPPDATA", p("|l")},
                                            {"ProgramFiles(x86)", p("|x|")}};
  // Checks count first, so that looking up an unset variable yields an empty string and adds no
  // entry to the map.
  auto get = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };
  // Three candidates come from the program's directory and its two parents, then two folder names
  // under each of the three roots: 3 + 2 * 3 = 9.
  EXPECT_EQ(electronCandidates(p("|opt|app|bin"), get),
            (std::vector<std::string>{p("|opt|app|bin|") + kExe, p("|opt|app|") + kExe,
                                      p("|opt|") + kExe, p("|l|Programs|Kestrion Zirezud|") + kExe,
                                      p("|l|Programs|kestrion|") + kExe,
                                      // ProgramFiles unset: relative to the working directory.
                                      p("Kestrion Zirezud|") + kExe, p("kestrion|") + kExe,
                                      p("|x|Kestrion Zirezud|") + kExe, p("|x|kestrion|") + kExe}));

  // At the root, ".." stays there: the first three candidates are one path.
  const auto atRoot = electronCandidates(p("|"), get);
  EXPECT_EQ(atRoot[0], p("|") + kExe);
  EXPECT_EQ(atRoot[1], atRoot[0]);
  EXPECT_EQ(atRoot[2], atRoot[0]);
}

TEST_F(LauncherEnv, FindsTheFirstExistingCandidateEvenADirectory) {
  LogCapture log;
  // Candidate 5 exists (as a folder); candidate 7 too, but 5 comes first.
  const fs::path five = dir_ / "LOCALAPPDATA" / "Programs" / "kestrion" / kExe;
  // Creates a directory that bears the executable's name, which is enough because the search tests
  // for existence. Candidates 1 to 3 lie around the test binary itself, so no such file may exist
  // there.
  fs::create_directories(five);
  fs::create_directories(dir_ / "ProgramFiles" / "kestrion" / kExe);
  auto found = findElectronExecutable();
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(*found, five.string());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[Launcher] Found Electron executable at: " + five.string()});

  // Starting a folder fails after it was found.
  auto started = launchElectron();
  ASSERT_FALSE(started.ok());
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the rest
  // of the message is left open.
  EXPECT_EQ(started.error().message.rfind("failed to start Electron: ", 0), 0u)
      << started.error().message;
}

TEST_F(LauncherEnv, NotFoundListsAllNineCandidates) {
  const std::string self = kmcp::platform::executablePath();
  // Builds the expected list from the same inputs as the search: the running binary's directory
  // and the variables set by the fixture.
  const auto candidates = electronCandidates(kmcp::paths::dir(self), [](const std::string& k) {
    return kmcp::platform::getEnvNonEmpty(k);
  });
  std::string list;
  for (const auto& c : candidates) list += (list.empty() ? "" : " ") + c;
  auto found = findElectronExecutable();
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "Electron executable not found. Searched in: [" + list + "]");

  // Capturing starts after the direct search above, so the log holds just what
  // ensureElectronRunning writes.
  LogCapture log;
  auto s = runOnLoop<kmcp::Status>([](asio::any_io_executor ex) {
    // The probe finds nothing, so a launch is tried, and it fails in the search. The wait is never
    // reached: the 3 retries go unused and no "Waiting" line is logged.
    return ensureElectronRunning(
        ex, []() -> asio::awaitable<kmcp::Result<std::string>> { co_return kmcp::Error{"absent"}; },
        {3, 1ms});
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "failed to launch Electron: " + found.error().message);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[Launcher] Electron not running, attempting to start it..."});
}

TEST(Launcher, WaitForSocketProbesUntilFound) {
  LogCapture log;
  int calls = 0;
  // The coroutine reads its captures from this lambda object, so the lambda must outlive the run.
  // Being a local of the test, it does.
  auto probe = [&calls]() -> asio::awaitable<kmcp::Result<std::string>> {
    if (++calls < 3) co_return kmcp::Error{"absent"};
    co_return std::string("the-pipe");
  };
  auto found = runOnLoop<kmcp::Result<std::string>>(
      [&](asio::any_io_executor ex) { return waitForSocket(ex, probe, 30, 5ms); });
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, "the-pipe");
  // Probes 1 and 2 fail and each is followed by a wait; probe 3 succeeds, so it logs no wait.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[Launcher] Waiting for Electron to start (max 30 retries)...",
                             "[Launcher] Socket not found (attempt 1/30), waiting 5ms...",
                             "[Launcher] Socket not found (attempt 2/30), waiting 5ms...",
                             "[Launcher] Socket found after 3 attempts: the-pipe"}));
}

TEST(Launcher, WaitForSocketGivesUpWithoutSleepingAfterTheLastProbe) {
  LogCapture log;
  int calls = 0;
  auto probe = [&calls]() -> asio::awaitable<kmcp::Result<std::string>> {
    ++calls;
    co_return kmcp::Error{"absent"};
  };
  auto found = runOnLoop<kmcp::Result<std::string>>(
      [&](asio::any_io_executor ex) { return waitForSocket(ex, probe, 3, 1ms); });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message, "socket not available after 3 retries");
  EXPECT_EQ(calls, 3);
  // A third wait would delay the failure for nothing, as no probe follows it.
  EXPECT_EQ(log.lines().size(), 3u);  // the header line and two waits
}

TEST(Launcher, AlreadyRunning) {
  LogCapture log;
  auto s = runOnLoop<kmcp::Status>([](asio::any_io_executor ex) {
    // The first probe already succeeds, so nothing is searched for or started, and the default
    // retry settings don't matter.
    return ensureElectronRunning(
        ex, []() -> asio::awaitable<kmcp::Result<std::string>> { co_return std::string("p"); }, {});
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[Launcher] Electron already running (socket found)"});
}
