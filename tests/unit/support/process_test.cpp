// The PATH search by both platforms' rules, and child processes started from this test program
// itself: what a child receives (arguments, environment, streams) and what it never inherits.
#include "support/process.hpp"

#include <gtest/gtest.h>

#include "testing/test_env.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "support/clock.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using file::Handle;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

TEST(PathSearch, AbsoluteFoldersOnlyAndNeverOurOwn) {
  const std::set<std::string> programs = {
      "/own/ngrok",
      "rel/ngrok",
      "./ngrok",
      "/b/ngrok",
      "/c/ngrok",
      "C:\\Own\\ngrok.exe",
      "\\x\\ngrok.exe",
      "C:ngrok.exe",
      "D:\\Tools\\ngrok.exe",
      "\\\\srv\\share\\ngrok.exe",
      "C:\\a;b\\reg.exe",
  };
  auto isProgram = [&](const std::string& p) { return programs.count(p) > 0; };
  struct Case {
    std::string list;
    char sep;
    std::string own;
    std::string name;
    std::vector<std::string> folders;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      // POSIX: empty, "." and relative entries would search the current folder.
      {"::.:rel:/own/:/a:/b:/c", '/', "/own", "ngrok", {"/a", "/b", "/c"}, "/b/ngrok"},
      {".:rel:/own", '/', "/own", "ngrok", {}, std::nullopt},
      {"", '/', "", "ngrok", {}, std::nullopt},
      // Quotes are plain characters there; folders are cleaned.
      {"\"/b\":/a/../c//", '/', "", "ngrok", {"/c"}, "/c/ngrok"},
      // Case matters for our own folder on POSIX.
      {"/OWN:/own", '/', "/own", "ngrok", {"/OWN"}, std::nullopt},

      // Windows: a drive without a separator, a rooted path without a drive and "." are
      // relative; our own folder compares without case.
      {";c:\\own\\;\\x;C:;\"D:\\Tools\";E:\\",
       '\\',
       "C:\\Own",
       "ngrok.exe",
       {"D:\\Tools", "E:\\"},
       "D:\\Tools\\ngrok.exe"},
      {"\\\\srv\\share",
       '\\',
       "C:\\Own",
       "ngrok.exe",
       {"\\\\srv\\share"},
       "\\\\srv\\share\\ngrok.exe"},
      // Quotes may protect a ';' inside a folder name.
      {".;;C:\\Windows\\system32;bin;D:/tools;\"C:\\a;b\";C:rel;\\rooted;\\\\server\\share\\bin",
       '\\',
       "",
       "reg.exe",
       {"C:\\Windows\\system32", "D:\\tools", "C:\\a;b", "\\\\server\\share\\bin"},
       "C:\\a;b\\reg.exe"},
      // Three separators name no share.
      {"\\\\\\x;\\\\srv\\share",
       '\\',
       "",
       "ngrok.exe",
       {"\\\\srv\\share"},
       "\\\\srv\\share\\ngrok.exe"},
      {"C:/OWN/;D:\\Tools", '\\', "c:\\own", "ngrok.exe", {"D:\\Tools"}, "D:\\Tools\\ngrok.exe"},
      {"", '\\', "", "ngrok.exe", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(searchFolders(c.list, c.own, c.sep), c.folders);
    EXPECT_EQ(findProgramOnPath(c.list, c.name, c.own, c.sep, isProgram), c.found);
  }
}

// ---- Children ----

constexpr const char* kHelperFilter = "--gtest_filter=SpawnChild.DISABLED_Report";
constexpr size_t kHelperFlags = 2;  // the two gtest flags before the arguments under test

std::vector<std::string> ownArguments() {
  std::vector<std::string> args;
#ifdef _WIN32
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; argv && i < n; ++i) args.push_back(text::narrow(argv[i]));
  LocalFree(argv);
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
#endif
  return args;
}

// Run in a child by the tests below: reports on standard output what it was given.
TEST(SpawnChild, DISABLED_Report) {
  const std::vector<std::string> args = ownArguments();
  for (size_t i = 1 + kHelperFlags; i < args.size(); ++i)
    std::printf("spawn-arg %s\n", text::quote(args[i]).c_str());
  std::printf("spawn-keep %s\n", platform::getEnv("KMCP_SPAWN_KEEP").value_or("<unset>").c_str());
  std::printf("spawn-drop %s\n", platform::getEnv("KMCP_SPAWN_DROP").value_or("<unset>").c_str());
  size_t in = 0;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;) in += n;
  std::printf("spawn-stdin %zu\n", in);
#ifndef _WIN32
  std::printf("spawn-session-leader %d\n", ::getsid(0) == ::getpid() ? 1 : 0);
#endif
  std::fprintf(stderr, "spawn-stderr\n");
  if (platform::getEnv("KMCP_SPAWN_LINGER")) {
    std::printf("spawn-up\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(30s);
  }
  std::fflush(stdout);
}

// Reads until the stream ends, or until its text holds until.
std::string readFrom(const Handle& h, std::string_view until = {}) {
  std::string out;
  char buf[4096];
  for (;;) {
#ifdef _WIN32
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
#else
    const ssize_t n = ::read(h.get(), buf, sizeof buf);
    if (n <= 0) break;
#endif
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// The exit status once the child has ended (killed first when kill is set).
int reap(const Child& child, bool kill = false) {
#ifdef _WIN32
  if (kill) TerminateProcess(child.process.get(), 9);
  WaitForSingleObject(child.process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(child.process.get(), &code);
  return static_cast<int>(code);
#else
  if (kill) ::kill(static_cast<pid_t>(child.pid), SIGKILL);
  int status = 0;
  ::waitpid(static_cast<pid_t>(child.pid), &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

std::vector<std::string> linesStarting(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(tag + " ", 0) == 0) out.push_back(line.substr(tag.size() + 1));
    at = end + 1;
  }
  return out;
}

TEST(Spawn, ChildGetsItsArgumentsEnvironmentAndStreams) {
  kmcp::testing::ScopedEnv keep("KMCP_SPAWN_KEEP", "kept value");
  kmcp::testing::ScopedEnv drop("KMCP_SPAWN_DROP", "secret");
  const std::vector<std::string> tested = {
      "plain",       "two words",      "", "quote\"inside", "trailing\\", "back\\\\\"slash",
      "caf\xC3\xA9", "tab\tand\nline",
  };
  for (Lifetime lifetime : {Lifetime::kChild, Lifetime::kDetached, Lifetime::kBoundToUs}) {
    SCOPED_TRACE(static_cast<int>(lifetime));
    SpawnOptions options;
    options.args = {"--gtest_also_run_disabled_tests", kHelperFilter};
    options.args.insert(options.args.end(), tested.begin(), tested.end());
    options.output = Stream::kPipe;
    options.error = Stream::kPipe;
#ifdef _WIN32
    options.dropEnv = {"kmcp_spawn_drop"};  // Windows names compare without case
#else
    options.dropEnv = {"KMCP_SPAWN_DROP"};
#endif
    options.lifetime = lifetime;
    Result<Child> child = spawn(platform::executablePath(), options);
    ASSERT_TRUE(child.ok()) << child.error().message;
    EXPECT_GT(child->pid, 0);
    EXPECT_EQ(child->job.valid(), kWindows && lifetime == Lifetime::kBoundToUs);
    const std::string out = readFrom(child->output);
    const std::string err = readFrom(child->error);
    EXPECT_EQ(reap(*child), 0) << out << err;

    std::vector<std::string> want;
    for (const auto& a : tested) want.push_back(text::quote(a));
    EXPECT_EQ(linesStarting(out, "spawn-arg"), want);
    EXPECT_EQ(linesStarting(out, "spawn-keep"), std::vector<std::string>{"kept value"});
    EXPECT_EQ(linesStarting(out, "spawn-drop"), std::vector<std::string>{"<unset>"});
    EXPECT_EQ(linesStarting(out, "spawn-stdin"), std::vector<std::string>{"0"});
    EXPECT_NE(err.find("spawn-stderr"), std::string::npos) << err;
    EXPECT_EQ(out.find("spawn-stderr"), std::string::npos);
#ifndef _WIN32
    EXPECT_EQ(linesStarting(out, "spawn-session-leader"),
              std::vector<std::string>{lifetime == Lifetime::kDetached ? "1" : "0"});
#endif
  }
}

#ifndef _WIN32
// A detached child is not waited for, but once it has ended it is reaped when the next one
// starts: a host that dies while we run does not stay behind as a zombie.
TEST(Spawn, AnEndedDetachedChildIsReapedWhenTheNextStarts) {
  SpawnOptions options;
  options.lifetime = Lifetime::kDetached;
  Result<Child> first = spawn("/bin/true", options);
  ASSERT_TRUE(first.ok()) << first.error().message;
  siginfo_t info{};  // until it has ended, without reaping it
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first->pid), &info, WEXITED | WNOWAIT), 0);
  Result<Child> second = spawn("/bin/true", options);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(::waitpid(static_cast<pid_t>(first->pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(reap(*second), 0);
}
#endif

TEST(Spawn, NothingButTheStandardStreamsIsInherited) {
  // An inheritable pipe: if the child held a copy of its writing end, the reading end would not
  // report its end when ours closes.
  Handle probeRead, probeWrite;
#ifdef _WIN32
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &sa, 0));
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // no close-on-exec: left to spawn
  const int r = fds[0], w = fds[1];
#endif
  probeRead.reset(r);
  probeWrite.reset(w);

  kmcp::testing::ScopedEnv linger("KMCP_SPAWN_LINGER", "1");
  SpawnOptions options;
  options.args = {"--gtest_also_run_disabled_tests", kHelperFilter};
  options.output = Stream::kPipe;
  Result<Child> child = spawn(platform::executablePath(), options);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const std::string out = readFrom(child->output, "spawn-up");
  ASSERT_NE(out.find("spawn-up"), std::string::npos) << out;

  probeWrite.reset();
  bool ended = false;
#ifdef _WIN32
  DWORD avail = 0;
  ended = !PeekNamedPipe(probeRead.get(), nullptr, 0, nullptr, &avail, nullptr) &&
          GetLastError() == ERROR_BROKEN_PIPE;
#else
  pollfd pfd{probeRead.get(), POLLIN, 0};
  char byte;
  ended = ::poll(&pfd, 1, 5000) == 1 && ::read(probeRead.get(), &byte, 1) == 0;
#endif
  EXPECT_TRUE(ended) << "the child holds a handle it was never given";
  reap(*child, true);
}

TEST(Spawn, FailuresNameTheProgram) {
  const fs::path dir =
      fs::temp_directory_path() / ("kmcp-spawn-" + std::to_string(clock::unixNanos()));
  fs::create_directories(dir);
  for (const fs::path& program : {dir / "missing", dir}) {
    Result<Child> child = spawn(program.string(), {});
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().message.rfind("fork/exec " + program.string() + ": ", 0), 0u)
        << child.error().message;
  }
  kmcp::testing::removeTree(dir);
}

}  // namespace
}  // namespace kmcp::process
