// The pipe client against fake_host, a real server of the host protocol in its own process.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <windows.h>
#else
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/pipe.hpp"
#include "bridge/uds_client.hpp"
#include "json/json.hpp"
#include "launcher/electron_launcher.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"

// Test helpers.
#include "testing/frozen_clock.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_on_loop.hpp"
#include "testing/test_env.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using namespace kmcp::bridge;
using namespace std::chrono_literals;
using boost::json::object;
using boost::json::value;

using kmcp::testing::LogCapture;
using kmcp::testing::ScopedEnv;
using kmcp::testing::storeResult;
using kmcp::testing::TempDir;

namespace {

void killProcess(int64_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
#endif
}

// How a host process stands, for a failed test's output: still running, or how it ended (a
// signal, a sanitizer's exit status).
std::string hostState(int64_t pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return "not found";
  DWORD code = 0;
  const bool got = GetExitCodeProcess(h, &code);
  CloseHandle(h);
  if (!got) return "unknown";
  return code == STILL_ACTIVE ? "running" : "exited with status " + std::to_string(code);
#else
  // Not reaped (WNOWAIT): the pid stays ours until the teardown has killed it.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return std::string("waitid: ") + std::strerror(errno);
  if (info.si_pid == 0) return "running";
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    return "killed by signal " + std::to_string(info.si_status);
  return "exited with status " + std::to_string(info.si_status);
#endif
}

#ifndef _WIN32
// The address of the host's socket (the test's folder keeps its path short enough).
sockaddr_un socketAddress() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", pipePath().c_str());
  return addr;
}

// Whether the host's socket takes a connection now, for a failed test's output.
std::string socketState() {
  const sockaddr_un addr = socketAddress();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const std::string state = rc == 0 ? "takes a connection" : std::strerror(errno);
  ::close(fd);
  return state;
}
#endif

std::string programDir() { return kmcp::paths::dir(kmcp::platform::executablePath()); }

std::string exeName(const std::string& base) {
#ifdef _WIN32
  return base + ".exe";
#else
  return base;
#endif
}

void trace(const char* what) {
  if (std::getenv("KMCP_TRACE")) std::fprintf(stderr, "trace: %s\n", what);
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The operation, or "gave up" once `patience` has passed (the operation is then cancelled).
asio::awaitable<kmcp::Status> giveUpAfter(asio::awaitable<kmcp::Status> op,
                                          std::chrono::milliseconds patience) {
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  auto outcome = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return kmcp::Error{"gave up"};
  co_return std::move(std::get<0>(outcome));
}

// Each test: a private temp dir (also TMPDIR, where the POSIX socket lives), captured log lines,
// one loop with one client, and the fake hosts it started, killed at the end.
class HostTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure() || std::getenv("KMCP_SHOW_LOG")) {
      for (const auto& l : log()) std::cerr << "  log: " << l << "\n";
      // What a host said of itself (a sanitizer's report, a failed accept), if anything.
      std::ifstream err(dir_ / "host.err", std::ios::binary);
      for (std::string l; std::getline(err, l);) std::cerr << "  host: " << l << "\n";
      for (int64_t pid : pids_) std::cerr << "  host " << pid << ": " << hostState(pid) << "\n";
#ifndef _WIN32
      std::cerr << "  socket: " << socketState() << "\n";
#endif
    }
    // The hosts go first: their end of the pipe closing completes our pending read.
    trace("teardown: kill");
    for (int64_t pid : pids_) killProcess(pid);
    trace("teardown: client");
    client_.reset();
    // The loop finishes what the closed pipe left behind (the dispatcher's last read) before
    // it goes: no overlapped operation may still own a buffer when the loop frees it.
    trace("teardown: drain");
    io_->restart();
    io_->run_for(10s);
    trace("teardown: loop");
    io_.reset();
    trace("teardown: done");
    // The members go next: the log capture, the variables, then the folder.
  }

  // Writes the fake host's config; the host reads it through FAKE_HOST_CONFIG.
  void configureHost(object config) {
    config["record"] = (dir_ / "received.jsonl").string();
    config["readyFile"] = (dir_ / "ready").string();
    config["stderr"] = (dir_ / "host.err").string();
    if (!config.contains("lifetimeMs")) config["lifetimeMs"] = 120000;
    const fs::path file = dir_ / "host.json";
    std::ofstream(file, std::ios::binary) << kmcp::json::write(config);
    hostConfig_.emplace("FAKE_HOST_CONFIG", file.string());
  }

  // Starts fake_host and waits until it accepts clients.
  void startHost(object config) {
    configureHost(std::move(config));
    trace("start host");
    auto pid =
        kmcp::launcher::startDetached(kmcp::paths::join({programDir(), exeName("fake_host")}));
    ASSERT_TRUE(pid.ok()) << pid.error().message;
    pids_.push_back(*pid);
    waitForFile(dir_ / "ready", "fake_host did not start");
  }

  // Waits (the loop not running) until a host has written `file`: 30 s at most.
  void waitForFile(const fs::path& file, const char* failure) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(file)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << failure;
      std::this_thread::sleep_for(10ms);
    }
  }

#ifndef _WIN32
  // Starts a copy of fake_host as another user (root only), in the test's folder, which that
  // user then owns: the host makes its socket, ready file and record there.
  void startHostAs(const passwd& user, object config) {
    configureHost(std::move(config));
    const fs::path exe = dir_ / "fake_host";
    fs::copy_file(fs::path(programDir()) / "fake_host", exe);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(::chown(dir_.c_str(), user.pw_uid, user.pw_gid), 0) << std::strerror(errno);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (::setgroups(0, nullptr) == 0 && ::setgid(user.pw_gid) == 0 &&
          ::setuid(user.pw_uid) == 0) {
        ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    pids_.push_back(pid);
    waitForFile(dir_ / "ready", "fake_host did not start");
  }
#endif

  // Puts a copy of fake_host where the launcher looks for the host executable; not started.
  fs::path installHost(object config) {
    const fs::path installDir = dir_ / "LOCALAPPDATA" / "Programs" / "Kestrion Zirezud";
    fs::create_directories(installDir);
    const fs::path exe = installDir / kmcp::launcher::kHostExecutable;
    fs::copy_file(fs::path(programDir()) / exeName("fake_host"), exe);
    configureHost(std::move(config));
    return exe;
  }

  // The hosts the launcher started, from its log, are stopped with the others.
  void adoptLaunchedHosts() {
    for (const auto& line : log()) {
      const std::string tag = "[Launcher] Electron process started (PID: ";
      if (startsWith(line, tag)) pids_.push_back(std::stoll(line.substr(tag.size())));
    }
  }

  UDSClient& client() {
    if (!client_) client_ = std::make_unique<UDSClient>(io_->get_executor(), timeouts_);
    return *client_;
  }

  // Runs operations on the loop until all have finished (bounded). One that has not finished by
  // then keeps its result's place in the fixture (see start()).
  template <class T>
  std::vector<T> runAll(std::vector<asio::awaitable<T>> ops) {
    std::vector<std::optional<T>*> outs;
    for (auto& op : ops) outs.push_back(&start(std::move(op)));
    runUntil([&] {
      return std::all_of(outs.begin(), outs.end(), [](auto* o) { return o->has_value(); });
    });
    std::vector<T> results;
    for (auto* o : outs) {
      if (*o) results.push_back(std::move(**o));
      else results.push_back(kmcp::Error{"the operation did not finish"});
    }
    return results;
  }
  // Starts an operation on the loop. Its result lives as long as the fixture: a call still
  // waiting when the test ends finishes in the teardown.
  template <class T>
  std::optional<T>& start(asio::awaitable<T> op) {
    auto out = std::make_shared<std::optional<T>>();
    results_.push_back(out);
    asio::co_spawn(*io_, storeResult(std::move(op), out.get()), asio::detached);
    return *out;
  }
  // Runs the loop until done() holds, or for at most `bound`.
  void runUntil(const std::function<bool()>& done, std::chrono::seconds bound = 60s) {
    trace("run");
    io_->restart();  // a loop that ran out of work stays stopped until restarted
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < deadline) io_->run_one_for(50ms);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    std::vector<asio::awaitable<T>> ops;
    ops.push_back(std::move(op));
    return std::move(runAll(std::move(ops))[0]);
  }
  // Lets the loop work a little longer (lines the dispatcher writes after a caller returned).
  void settle(std::chrono::milliseconds d = 200ms) {
    io_->restart();
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) io_->run_one_for(10ms);
  }

  std::vector<std::string> log() { return log_.lines(); }
  int count(const std::string& prefix) {
    auto lines = log();
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return startsWith(l, prefix); }));
  }
  // The lines in the order given appear in the log in that order (others may come between).
  void expectInOrder(const std::vector<std::string>& want) {
    auto lines = log();
    size_t at = 0;
    for (const auto& w : want) {
      auto it = std::find_if(lines.begin() + static_cast<long>(at), lines.end(),
                             [&](const std::string& l) { return startsWith(l, w); });
      ASSERT_NE(it, lines.end()) << "missing, or out of order: " << w;
      at = static_cast<size_t>(it - lines.begin()) + 1;
    }
  }

  std::vector<std::string> received() {
    std::ifstream in(dir_ / "received.jsonl", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Short: the socket's path inside it must fit a Unix socket address.
  TempDir tmp_{"kmcp-bh-"};
  const fs::path dir_ = tmp_.path();
#ifndef _WIN32
  ScopedEnv tmpDir_{"TMPDIR", dir_.string()};
#endif
  // No host executable anywhere unless a test puts one there.
  ScopedEnv localAppData_{"LOCALAPPDATA", (dir_ / "LOCALAPPDATA").string()};
  ScopedEnv programFiles_{"ProgramFiles", (dir_ / "ProgramFiles").string()};
  ScopedEnv programFilesX86_{"ProgramFiles(x86)", (dir_ / "ProgramFiles(x86)").string()};
  std::optional<ScopedEnv> hostConfig_;  // FAKE_HOST_CONFIG, once a test configures the host
  LogCapture log_;
  Timeouts timeouts_ = [] {
    Timeouts t;
    t.response = 2s;
    t.task = 2s;
    // Thirty probes a second apart: a started host has half a minute to come up, however slowly
    // a loaded machine (or Wine) starts a process.
    t.launch.probeDelay = 1s;
    return t;
  }();
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::unique_ptr<UDSClient> client_;
  std::vector<int64_t> pids_;
  std::vector<std::shared_ptr<void>> results_;  // start()'s
};

value parse(std::string_view text) { return kmcp::json::parse(text).value(); }

object methods(std::string_view json) { return object{{"methods", parse(json)}}; }

}  // namespace

TEST_F(HostTest, FirstCallConnectsAndLogsInOrderLaterCallsLogNothing) {
  startHost(methods(R"({"scripts.list":{"result":{"scripts":[{"NAME":"b"},
                          {"name":"a","inputSchema":{"type":"object"},"lastRunAt":"now"}]}},
                        "scripts.getInfo":{"result":{"name":"a","description":"d"}}})"));
  auto scripts = run(client().GetAllScripts("createdAt", true));
  ASSERT_TRUE(scripts.ok()) << scripts.error().message;
  ASSERT_EQ(scripts->size(), 2u);
  EXPECT_EQ((*scripts)[0].Name, "b");
  EXPECT_EQ((*scripts)[1].Name, "a");
  EXPECT_EQ((*scripts)[1].LastRunAt, "now");
  settle();
  const std::string path = pipePath();
  expectInOrder({"[UDS] Establishing connection to Electron...", "[UDS] Dialing socket at: " + path,
                 "[UDS] Connected to Electron successfully"});
  EXPECT_EQ(count("[UDS] Starting message dispatcher..."), 1);
  // The owner was read and is ours (under Wine too), not left unchecked.
  EXPECT_EQ(count("[UDS] Could not check the pipe's owner"), 0);
  const size_t before = log().size();

  auto info = run(client().GetScriptInfo("a"));
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->Description, "d");
  EXPECT_EQ(log().size(), before);

  auto lines = received();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"({"jsonrpc":"2.0","id":1,"method":"scripts.list","params":{"desc":true,"sortBy":"createdAt"}})");
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","id":2,"method":"scripts.getInfo","params":{"name":"a"}})");
}

TEST_F(HostTest, ConcurrentFirstCallsShareOneConnection) {
  startHost(methods(R"({"scripts.list":{"result":null,"delayMs":100}})"));
  std::vector<asio::awaitable<kmcp::Result<std::vector<ScriptResponse>>>> ops;
  for (int i = 0; i < 3; ++i) ops.push_back(client().GetAllScripts("createdAt", true));
  for (auto& r : runAll(std::move(ops))) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(count("[UDS] Establishing connection"), 1);
  EXPECT_EQ(count("[UDS] Dialing socket at"), 1);
  EXPECT_EQ(received().size(), 3u);
}

TEST_F(HostTest, HostErrorsAndResultShapes) {
  startHost(methods(R"({
    "scripts.getInfo":{"error":{"code":-32000,"message":"no such script: 100%","data":{}},"result":{"name":"n"}},
    "scripts.list":{"result":[1]},
    "tasks.submit":{"reply":{"jsonrpc":"2.0"},"complete":{"status":"ok"}}})"));
  auto info = run(client().GetScriptInfo("x<y"));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message, "JSON-RPC error: no such script: 100% (code -32000)");

  auto list = run(client().GetAllScripts("createdAt", true));
  ASSERT_FALSE(list.ok());
  EXPECT_TRUE(startsWith(list.error().message, "failed to unmarshal scripts list: json: "))
      << list.error().message;

  // A response with neither result nor error is a success without a value.
  ScriptTaskRequest task{"t-1", "script", "", std::nullopt};
  auto done = run(client().ExecuteTask(task));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->Status, "ok");
  EXPECT_EQ(
      received()[2],
      R"({"jsonrpc":"2.0","id":3,"method":"tasks.submit","params":{"id":"t-1","input":null,"name":"script","source":"mcp","type":""}})");
}

struct BrokenCase {
  const char* behaviour;
  const char* readError;
};

class BrokenConnection : public HostTest, public ::testing::WithParamInterface<BrokenCase> {};

// The host ends the connection (closing it, or announcing a frame we refuse) while a call
// waits: that call times out, the next one reconnects and the ids continue.
TEST_P(BrokenConnection, WaitingCallTimesOutNextCallReconnects) {
  startHost(object{{"methods", object{{"scripts.list", parse(GetParam().behaviour)},
                                      {"scripts.getInfo", parse(R"({"result":{"name":"n"}})")}}}});
  auto list = run(client().GetAllScripts("createdAt", true));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "timeout waiting for response to scripts.list");
  EXPECT_EQ(count(GetParam().readError), 1);

  auto info = run(client().GetScriptInfo("n"));
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(count("[UDS] Establishing connection"), 2);
  auto lines = received();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(startsWith(lines[1], R"({"jsonrpc":"2.0","id":2,)")) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Host, BrokenConnection,
    ::testing::Values(
        BrokenCase{R"({"noReply":true,"close":true})", "[UDS] Error reading message: EOF"},
        // Closed after a whole header, before its body: the stream ended between two reads.
        BrokenCase{R"({"noReply":true,"frames":[{"header":10}],"close":true})",
                   "[UDS] Error reading message: EOF"},
        BrokenCase{R"({"noReply":true,"frames":[{"header":10},{"body":"abc"}],"close":true})",
                   "[UDS] Error reading message: unexpected EOF"},
        BrokenCase{R"({"noReply":true,"frames":[{"header":4294967295}]})",
                   "[UDS] Error reading message: frame length 4294967295 exceeds the limit of "
                   "268435456 bytes"}));

// A turn's flush is posted while its connection is still up; before it runs, the loss of that
// connection is read and a call connects again, and the call behind it queues its frame. The
// flush writes that frame on the new connection: its call does not wait for ever unsent.
TEST_F(HostTest, FlushOfALostConnectionsTurnWritesOnTheNewOne) {
  const fs::path closeNow = dir_ / "close-now", closed = dir_ / "closed";
  object config = methods(R"({"scripts.getInfo:a":{"result":{"name":"a"},"close":true},
                              "scripts.getInfo:c":{"noReply":true},
                              "scripts.getInfo":{"result":{"name":"n"}}})");
  config["methods"].as_object()["scripts.getInfo:a"].as_object()["closeAfterFile"] =
      closeNow.string();
  config["closedFile"] = closed.string();
  startHost(std::move(config));
  ASSERT_TRUE(run(client().GetScriptInfo("a")).ok());
  settle(100ms);  // the loop waits on the connection again
  // The host closes the connection; the loop, not running, has not seen it.
  std::ofstream(closeNow, std::ios::binary).close();
  waitForFile(closed, "the host did not close");
  if (HasFatalFailure()) return;
  const std::optional<kmcp::Result<ScriptResponse>>*unanswered = nullptr, *last = nullptr;
  // Ahead of the loss in the loop's queue: a frame written at once (it fails, the host is
  // gone), the next call's reconnection posted, and a frame whose flush is posted behind it.
  asio::co_spawn(
      *io_,
      [&]() -> asio::awaitable<void> {
        start(client().GetScriptInfo("x"));
        asio::post(*io_, [&] {
          unanswered = &start(client().GetScriptInfo("c"));  // connects again
          last = &start(client().GetScriptInfo("d"));
        });
        start(client().GetScriptInfo("y"));
        co_return;
      },
      asio::detached);
  auto ended = [](auto* r) { return r != nullptr && r->has_value(); };
  runUntil([&] { return ended(unanswered) && ended(last); }, 20s);
  ASSERT_TRUE(ended(unanswered));
  EXPECT_EQ(unanswered->value().error().message, "timeout waiting for response to scripts.getInfo");
  EXPECT_TRUE(ended(last)) << "the call behind the reconnection never ended";
}

TEST_F(HostTest, MalformedAndStrayFramesAreLoggedAndSkipped) {
  startHost(methods(R"({"scripts.getInfo":{"result":{"name":"ok"},"frames":[
      {"body":""}, {"body":"not json"}, {"json":[1]}, {"json":null},
      {"json":{"method":"host.ping","id":1}},
      {"json":{"id":7.9,"result":1}}, {"json":{"id":null}}, {"json":{"id":"1"}},
      {"json":{"id":1,"error":{"code":2.5,"message":"m"}}},
      {"json":{"method":"tasks.completed"}}, {"json":{"method":"tasks.completed","params":{"id":4}}},
      {"json":{"method":"tasks.completed","params":{"id":"nobody","status":"s"}}},
      {"json":{"jsonrpc":"2.0","id":1,"result":{"name":"split"}},"split":true}]}})"));
  auto info = run(client().GetScriptInfo("x"));
  ASSERT_TRUE(info.ok()) << info.error().message;
  EXPECT_EQ(info->Name, "split");  // the split frame answered first; the real reply comes late
  settle();
  EXPECT_EQ(count("[UDS] Failed to parse message: "), 3);
  expectInOrder({"[UDS] No pending request found for ID: 7",
                 "[UDS] Invalid response ID type: <nil>", "[UDS] Invalid response ID type: string",
                 "[UDS] Failed to parse response: ", "[UDS] Invalid notification params",
                 "[UDS] Missing task ID in notification",
                 "[UDS] Received completion notification for task: nobody, status: s",
                 "[UDS] No pending task found for ID: nobody"});
  EXPECT_EQ(count("[UDS] Error reading message"), 0);
  EXPECT_EQ(received().size(), 1u) << "the host's own call is never answered";
}

TEST_F(HostTest, DuplicateResponsesAndCompletions) {
  startHost(methods(R"({"tasks.submit":{"result":{},"replyTimes":2,
                        "complete":{"status":"done","output":{"n":1}},"completeTimes":2}})"));
  auto done = run(client().ExecuteTask({"dup", "s", "", object{}}));
  ASSERT_TRUE(done.ok()) << done.error().message;
  // The duplicates are read after the answers they repeat, and may come in a later read.
  runUntil(
      [&] {
        return count("[UDS] Failed to deliver response for request: 1") > 0 &&
               count("[UDS] Failed to deliver notification for task: dup") > 0;
      },
      30s);
  settle();  // nothing more comes
  EXPECT_EQ(count("[UDS] Failed to deliver response for request: 1 (channel full or closed)"), 1);
  EXPECT_EQ(count("[UDS] Notification delivered for task: dup"), 1);
  EXPECT_EQ(count("[UDS] Failed to deliver notification for task: dup (channel full or closed)"),
            1);
}

TEST_F(HostTest, CompletionBeforeAcknowledgement) {
  startHost(methods(R"({"tasks.submit":{"result":"ok","completeBeforeAck":true,
                        "complete":{"status":"completed","output":{"x":[1,2]},"error":{"message":"no"}}}})"));
  auto done = run(client().ExecuteTask({"early", "s", "", object{{"a", 1}}}));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(done->ID, "early");
  ASSERT_TRUE(done->Output.has_value());
  EXPECT_EQ(kmcp::json::write(*done->Output), R"({"x":[1,2]})");
  EXPECT_FALSE(done->Error.has_value()) << "an error object is not an error text";
  expectInOrder({"[UDS] Received completion notification for task: early, status: completed",
                 "[UDS] Notification delivered for task: early",
                 "[UDS] Task submitted: early, waiting for completion notification...",
                 "[UDS] Task completed: early, status: completed"});
}

// Calls made in one loop turn leave together, behind a frame too large for the pipe to take at
// once: every one is answered, and the host receives them in the order they were made.
TEST_F(HostTest, CallsOfOneTurnLeaveInOrderBehindALargeFrame) {
  // Nothing here should time out, however slowly a sanitizer build parses the large frame.
  timeouts_.response = 30s;
  startHost(methods(R"({"scripts.getInfo":{"result":{"name":"n"}}})"));
  ASSERT_TRUE(run(client().GetScriptInfo("first")).ok());
  const std::string large(4 << 20, 'x');
  std::vector<asio::awaitable<kmcp::Result<ScriptResponse>>> ops;
  for (int i = 0; i < 20; ++i)
    ops.push_back(client().GetScriptInfo(i == 5 ? large : "s" + std::to_string(i)));
  for (auto& r : runAll(std::move(ops))) ASSERT_TRUE(r.ok()) << r.error().message;
  const auto lines = received();
  ASSERT_EQ(lines.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    const std::string name = i == 5 ? large : "s" + std::to_string(i);
    EXPECT_EQ(lines[static_cast<size_t>(i) + 1],
              R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 2) +
                  R"(,"method":"scripts.getInfo","params":{"name":")" + name + R"("}})")
        << "call " << i;
  }
}

// A host that reads nothing for longer than the response time-out: a large frame and the call
// queued behind it wait for room, and their response time starts only once they have been
// written, so both are answered (and no frame goes out for a call already failed). The frame is
// far larger than the socket's buffer yet small enough to be parsed well within the time-out by
// a sanitizer build on a busy machine.
TEST_F(HostTest, ResponseTimeStartsWhenTheFrameHasBeenWritten) {
  timeouts_.response = 5s;
  object config = methods(R"({"scripts.getInfo":{"result":{"name":"n"}}})");
  config["readDelayMs"] = 6000;
  startHost(std::move(config));
  std::vector<asio::awaitable<kmcp::Result<ScriptResponse>>> ops;
  ops.push_back(client().GetScriptInfo(std::string(2 << 20, 'x')));
  ops.push_back(client().GetScriptInfo("behind"));
  for (auto& r : runAll(std::move(ops))) EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(count("[UDS] No pending request found"), 0);
  EXPECT_EQ(received().size(), 2u);
}

// Two large frames leave as one batch, and the host stops reading after the first: the first
// call's response time starts when its frame has left, though the batch never ends.
TEST_F(HostTest, FrameThatLeftStartsItsResponseTimeThoughItsBatchStalls) {
  object config = methods(R"({"scripts.getInfo":{"result":{"name":"n"}},
                              "tasks.submit":{"delayMs":100000,"noReply":true}})");
  config["inline"] = true;  // the host's reader stops while it handles the submission
  startHost(std::move(config));
  ASSERT_TRUE(run(client().GetScriptInfo("first")).ok());
  // The first call of the turn is written at once; the two behind it leave together at its end.
  const std::string large(4 << 20, 'x');
  const auto& lead = start(client().GetScriptInfo("lead"));
  const auto& task = start(client().ExecuteTask({"t", "s", "", object{{"data", large}}}));
  const auto& behind = start(client().GetScriptInfo(large));
  runUntil([&] { return task.has_value(); }, 30s);
  ASSERT_TRUE(task.has_value()) << "the submission's wait never ended";
  ASSERT_FALSE(task->ok());
  EXPECT_EQ(task->error().message,
            "failed to submit task: timeout waiting for response to tasks.submit");
  ASSERT_TRUE(lead.has_value() && lead->ok());
  EXPECT_FALSE(behind.has_value());  // its frame never left whole: it waits for room
}

#ifndef _WIN32
// A host that stops reading and goes while frames still wait for room: the calls whose frames
// did not go out fail at once with the write's error, not after the response time-out.
TEST_F(HostTest, FramesThatCannotBeWrittenFailTheirCalls) {
  // In place of the host: a listener that reads four bytes of the first connection that sends
  // any (the client probes the socket first) and closes it.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr = socketAddress();
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread host([listener] {
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      const timeval patience{10, 0};  // a client that sends nothing must not hang the test
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char head[4];
      const ssize_t n = ::recv(c, head, sizeof head, MSG_WAITALL);
      ::close(c);
      if (n == 4) return;
    }
  });
  std::vector<asio::awaitable<kmcp::Result<ScriptResponse>>> ops;
  ops.push_back(client().GetScriptInfo(std::string(8 << 20, 'x')));
  ops.push_back(client().GetScriptInfo("behind"));
  // No assertion may return before the listener's thread is joined.
  for (auto& r : runAll(std::move(ops))) {
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(startsWith(r.error().message, "failed to send message: ")) << r.error().message;
    }
  }
  ::shutdown(listener, SHUT_RDWR);  // ends a wait for a connection that never came
  host.join();
  ::close(listener);
}
#endif

TEST_F(HostTest, TaskTimesOutWhenNeverCompleted) {
  startHost(methods(R"({"tasks.submit":{"result":{}}})"));
  auto done = run(client().ExecuteTask({"slow", "s", "", std::nullopt}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "timeout waiting for task slow to complete");
}

TEST_F(HostTest, SubmissionFailures) {
  startHost(methods(R"({"tasks.submit":{"error":{"code":7,"message":"busy"}}})"));
  auto done = run(client().ExecuteTask({"t", "s", "", std::nullopt}));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "failed to submit task: JSON-RPC error: busy (code 7)");
  EXPECT_EQ(count("[UDS] Task submitted"), 0);
}

TEST_F(HostTest, InstallWithAndWithoutSettings) {
  startHost(methods(R"({"tasks.submit":{"result":{},
      "complete":{"status":"failed","output":{"scriptName":"s","inputSchema":{}}}}})"));
  auto with =
      run(client().InstallScriptRawWithMetadata("a<b>&c", object{}, object{{"k", 1}}, "42"));
  ASSERT_TRUE(with.ok()) << with.error().message;
  ASSERT_TRUE(with->has_value()) << "a failed status without an error text still succeeds";
  EXPECT_EQ(kmcp::json::write(**with), R"({"inputSchema":{},"scriptName":"s"})");
  auto without = run(client().InstallScriptRawWithMetadata("x", std::nullopt, std::nullopt, "42"));
  ASSERT_TRUE(without.ok()) << without.error().message;

  auto lines = received();
  ASSERT_EQ(lines.size(), 2u);
  auto body = parse(lines[0]).as_object();
  const std::string id(body.at("params").at("id").as_string());
  EXPECT_TRUE(startsWith(id, "install-script-42-")) << id;
  EXPECT_NE(
      lines[0].find(
          R"("input":{"content":"a\u003cb\u003e\u0026c","settings":{},"settingsSchema":{"k":1}},"name":"install-script","source":"mcp","type":"system"})"),
      std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find('<'), std::string::npos);
  EXPECT_NE(lines[1].find(R"("input":{"content":"x"},)"), std::string::npos) << lines[1];
}

// Two installations in flight while the clock shows the same time: each still has its own task,
// so each gets its own completion.
TEST_F(HostTest, InstallTaskIdsNeverRepeat) {
  startHost(methods(R"({"tasks.submit":{"result":{},"completeDelayMs":100,
      "complete":{"status":"completed","output":{"scriptName":"s"}}}})"));
  kmcp::testing::FrozenClock frozen(kmcp::clock::unixNanos());
  std::vector<asio::awaitable<kmcp::Result<std::optional<object>>>> ops;
  for (int i = 0; i < 2; ++i)
    ops.push_back(client().InstallScriptRawWithMetadata("x", std::nullopt, std::nullopt, "7"));
  for (const auto& r : runAll(std::move(ops))) EXPECT_TRUE(r.ok()) << r.error().message;

  auto lines = received();
  ASSERT_EQ(lines.size(), 2u);
  const std::string first(parse(lines[0]).at("params").at("id").as_string());
  const std::string second(parse(lines[1]).at("params").at("id").as_string());
  EXPECT_TRUE(startsWith(first, "install-script-7-")) << first;
  EXPECT_TRUE(startsWith(second, "install-script-7-")) << second;
  EXPECT_NE(first, second);
}

TEST_F(HostTest, InstallReturnsTheHostsErrorText) {
  startHost(methods(R"({"tasks.submit":{"result":{},
      "complete":{"status":"completed","output":{"scriptName":"s"},"error":"bad script: 100% %v"}}})"));
  auto r = run(client().InstallScriptRawWithMetadata("x", std::nullopt, std::nullopt, "1"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "bad script: 100% %v");
}

TEST_F(HostTest, UninstallFailsWithoutTouchingThePipe) {
  auto s = client().UninstallScript("anything");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "uninstall via UDS not yet implemented");
  EXPECT_TRUE(log().empty());
}

// No host and no executable: the whole chain of errors, and no request id is spent.
TEST_F(HostTest, NoHostAndNoExecutable) {
  timeouts_.busy.total = 200ms;
  auto r = run(client().GetScriptInfo("x"));
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message;
  EXPECT_TRUE(startsWith(msg,
                         "failed to connect: failed to start Electron: failed to launch "
                         "Electron: Electron executable not found. Searched in: ["))
      << msg;
  const std::string tail =
      "] (original error: Electron app not running (socket not found at: " + pipePath() + "))";
  EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), tail.size())), tail);

  startHost(methods(R"({"scripts.getInfo":{"result":{"name":"x"}}})"));
  ASSERT_TRUE(run(client().GetScriptInfo("x")).ok());
  EXPECT_TRUE(startsWith(received().at(0), R"({"jsonrpc":"2.0","id":1,)"));
}

#ifndef _WIN32
// Another user's host is refused before a byte is written to it. Its pipe exists, so the
// launcher is not started, and the next call checks again.
TEST_F(HostTest, HostOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a host as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no unprivileged user nobody";
  startHostAs(*nobody, methods(R"({"scripts.list":{"result":null}})"));
  for (int i = 0; i < 2; ++i) {
    auto r = run(client().GetAllScripts("createdAt", true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message,
              "failed to connect: failed to connect to socket: the pipe's server runs as another "
              "user");
  }
  settle();
  EXPECT_EQ(count("[UDS] Dialing socket at: " + pipePath()), 2);
  EXPECT_EQ(count("[UDS] Connected to Electron successfully"), 0);
  EXPECT_EQ(count("[UDS] Socket not found"), 0);
  EXPECT_TRUE(received().empty());
}
#endif

// The host is not running: the launcher finds the host executable (here a copy of fake_host),
// starts it, and its pipe appears after a few probes.
TEST_F(HostTest, ColdStartLaunchesTheHost) {
  const fs::path exe = installHost(
      object{{"startDelayMs", 500},
             {"methods", parse(R"({"scripts.list":{"result":{"scripts":[{"name":"a"}]}}})")}});

  auto r = run(client().GetAllScripts("createdAt", true));
  adoptLaunchedHosts();  // whatever happened, stop the host we started
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);

  const std::string path = pipePath();
  expectInOrder({"[UDS] Establishing connection to Electron...",
                 "[UDS] Socket not found, attempting to start Electron...",
                 "[Launcher] Electron not running, attempting to start it...",
                 "[Launcher] Found Electron executable at: " + exe.string(),
                 "[Launcher] Starting Electron application: " + exe.string(),
                 "[Launcher] Electron process started (PID: ",
                 "[Launcher] Waiting for Electron to start (max 30 retries)...",
                 "[Launcher] Socket not found (attempt 1/30), waiting 1s...",
                 "[Launcher] Socket found after ", "[Launcher] Electron started successfully",
                 "[UDS] Dialing socket at: " + path, "[UDS] Connected to Electron successfully"});
  EXPECT_EQ(count("[Launcher] Socket found after "), 1);
}

// A caller that stops waiting while another one sets up the connection gives up at once: it
// neither starts a set-up of its own nor ends the other's turn.
TEST_F(HostTest, CallerThatStopsWaitingForTheSetUpGivesUp) {
  installHost(object{{"startDelayMs", 500}});
  std::vector<asio::awaitable<kmcp::Status>> ops;
  ops.push_back(client().EnsureConnected());
  ops.push_back(giveUpAfter(client().EnsureConnected(), 50ms));
  ops.push_back(client().EnsureConnected());
  auto results = runAll(std::move(ops));
  adoptLaunchedHosts();
  ASSERT_TRUE(results[0].ok()) << results[0].error().message;
  ASSERT_FALSE(results[1].ok());
  EXPECT_EQ(results[1].error().message, "gave up");
  ASSERT_TRUE(results[2].ok()) << results[2].error().message;
  EXPECT_EQ(count("[UDS] Establishing connection"), 1);
  EXPECT_EQ(count("[Launcher] Electron process started"), 1);
}

// The demo host (the README's stand-in for the desktop application): install, list, run.
TEST_F(HostTest, DemoHostInstallsListsAndRuns) {
  startHost(object{{"demo", true}});
  auto installed = run(client().InstallScriptRawWithMetadata(
      "// @name greet\n// @description Says hi\n", std::nullopt, object{{"type", "object"}}, "9"));
  ASSERT_TRUE(installed.ok()) << installed.error().message;
  ASSERT_TRUE(installed->has_value());
  EXPECT_EQ(kmcp::json::write(**installed),
            R"({"inputSchema":{"type":"object"},"scriptName":"greet"})");

  auto scripts = run(client().GetAllScripts("createdAt", true));
  ASSERT_TRUE(scripts.ok()) << scripts.error().message;
  ASSERT_EQ(scripts->size(), 3u);
  EXPECT_EQ((*scripts)[0].Name, "greet");
  EXPECT_EQ((*scripts)[0].Description, "Says hi");

  auto ran = run(
      client().ExecuteTask({"mcp-9-hello-world-1", "hello-world", "", object{{"name", "Ada"}}}));
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_TRUE(ran->Output.has_value());
  EXPECT_EQ(ran->Output->at("message"), "Hello, Ada!");

  auto missing = run(client().GetScriptInfo("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "JSON-RPC error: script not found: nope (code -32000)");
}
