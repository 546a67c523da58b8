// The agent driver against the fake agent program, copied as ngrok into a private folder on PATH.
#include "tunnel/ngrok_agent.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "support/platform.hpp"
#include "testing/test_env.hpp"
#include "tunnel/agent_output.hpp"
#include "tunnel/agent_process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <stdlib.h>
#endif

namespace kmcp::tunnel {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kExe = ".exe";
#else
constexpr const char* kExe = "";
#endif

using kmcp::testing::ScopedCurrentPath;
using kmcp::testing::ScopedEnv;
using kmcp::testing::setEnv;
using kmcp::testing::TempDir;

bool processGone(int pid) {
#ifdef _WIN32
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return true;
  const bool gone = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return gone;
#else
  if (::kill(pid, 0) != 0) return true;
  // A dead child of a dead parent stays a zombie until the system's reaper gets to it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
#endif
}

// Wine accepts file security descriptors but keeps none, so an owner-only DACL cannot be seen
// there.
bool fileAclsKept() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") == nullptr;
#else
  return true;
#endif
}

// What the fake agent wrote about its start.
struct Record {
  int pid = 0;
  std::vector<std::string> args;
  std::vector<std::string> env;
  bool configPrivate = false;
  std::string config;

  std::string configPath() const {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "--config") return args[i + 1];
    return "";
  }
};

// Each test: a private folder whose bin/ holds the fake agent and is all of PATH; tests change
// the agent's variables and the working folder at will, and all of it is put back at the end.
class NgrokAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    const fs::path self = fs::path(platform::executablePath()).parent_path();
    fs::copy_file(self / (std::string("fake_ngrok") + kExe), bin_ / (std::string("ngrok") + kExe));
  }

  fs::path record_() const { return dir_ / "record.txt"; }

  Record readRecord() const {
    Record r;
    std::ifstream in(record_(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "config") {
        std::stringstream rest;
        rest << in.rdbuf();
        r.config = rest.str();
        break;
      }
      const size_t tab = line.find('\t');
      const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
      if (key == "pid") r.pid = std::stoi(value);
      if (key == "arg") r.args.push_back(value);
      if (key == "env") r.env.push_back(value);
      if (key == "config-private") r.configPrivate = value == "1";
    }
    return r;
  }

  static AgentOptions options(std::string token, std::string domain = "") {
    AgentOptions o;
    o.authtoken = std::move(token);
    o.domain = std::move(domain);
    o.upstreamPort = 5123;
    o.timeouts.start = 10s;
    return o;
  }

  TempDir tmp_{"kmcp-tunnel-test-"};
  const fs::path dir_ = tmp_.path();
  const fs::path bin_ = dir_ / "bin";
  ScopedCurrentPath cwd_;
  ScopedEnv path_{"PATH", bin_.string()};
  ScopedEnv recordFile_{"FAKE_NGROK_RECORD", record_().string()};
  ScopedEnv mode_{"FAKE_NGROK_MODE", std::nullopt};
  ScopedEnv dieMs_{"FAKE_NGROK_DIE_MS", std::nullopt};
  ScopedEnv authtoken_{"NGROK_AUTHTOKEN", std::nullopt};
};

// Sends bytes to the tunnel URL and returns what the upstream echoed back through it.
std::string roundTrip(tcp::acceptor& upstream, const std::string& url, const std::string& payload) {
  asio::io_context& io = static_cast<asio::io_context&>(upstream.get_executor().context());
  tcp::socket server(io), client(io);
  std::string received, echoed;
  upstream.async_accept(server, [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_read(
        server, asio::dynamic_buffer(received), [&](boost::system::error_code, size_t) {
          asio::async_write(server, asio::buffer("echo:" + received),
                            [&](boost::system::error_code, size_t) { server.close(); });
        });
  });
  const std::string hostPort = url.substr(url.find("//") + 2);
  const std::string port = hostPort.substr(hostPort.rfind(':') + 1);
  tcp::resolver resolver(io);
  asio::async_connect(client, resolver.resolve("127.0.0.1", port),
                      [&](boost::system::error_code ec, const tcp::endpoint&) {
                        if (ec) return;
                        asio::async_write(
                            client, asio::buffer(payload), [&](boost::system::error_code, size_t) {
                              client.shutdown(tcp::socket::shutdown_send);
                              asio::async_read(client, asio::dynamic_buffer(echoed),
                                               [](boost::system::error_code, size_t) {});
                            });
                      });
  io.run_for(10s);
  return echoed;
}

TEST_F(NgrokAgentTest, ComesUpRelaysAndLeavesNothingBehind) {
  setEnv("NGROK_AUTHTOKEN", "outer-token");
  for (const std::string domain : {"", "https://my-name.example.test"}) {
    SCOPED_TRACE(domain);
    asio::io_context io;
    tcp::acceptor upstream(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    AgentOptions o = options("tok-123_secret", domain);
    o.upstreamPort = upstream.local_endpoint().port();

    auto agent = NgrokAgent::start(o);
    ASSERT_TRUE(agent.ok()) << agent.error().message;
    const std::string url = (*agent)->url();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_EQ(roundTrip(upstream, url, "ping"), "echo:ping");

    const Record r = readRecord();
    EXPECT_EQ(r.args, agentArguments(o.upstreamPort, r.configPath(), domain));
    EXPECT_EQ(r.config, configText("tok-123_secret"));
    if (fileAclsKept()) {
      EXPECT_TRUE(r.configPrivate);
    }
    for (const auto& a : r.args) EXPECT_EQ(a.find("tok-123"), std::string::npos) << a;
    for (const auto& e : r.env) {
      EXPECT_EQ(e.find("tok-123"), std::string::npos) << e;
      EXPECT_NE(e.rfind("NGROK_AUTHTOKEN=", 0), 0u) << "a token in the environment would win";
    }
    // Once the agent is up the token leaves the disk; the folder goes when the agent does.
    const fs::path config = r.configPath();
    EXPECT_FALSE(fs::exists(config));

    bool called = false;
    (*agent)->onExit([&](const std::string&) { called = true; });
    (*agent)->stop();
    EXPECT_FALSE(fs::exists(config.parent_path()));
    EXPECT_TRUE(processGone(r.pid));
    EXPECT_FALSE(called) << "a requested stop is no failure";
  }
}

TEST_F(NgrokAgentTest, FailuresToComeUpCarryTheAgentsTextWithoutTheToken) {
  // Characters that YAML and JSON both escape: the token must still reach the agent exactly.
  const std::string token = "s3cr\"et\\ #x";
  struct Case {
    const char* mode;
    std::string expected;
    std::chrono::milliseconds timeout = 10s;
  };
  const Case cases[] = {
      {"refuse",
       "failed to create ngrok listener: authentication failed: The authtoken you specified does "
       "not look like "
       "a proper ngrok tunnel authtoken. Your authtoken: <redacted> ERR_NGROK_105 "
       "https://ngrok.com/docs/errors/err_ngrok_105"},
      {"exit", "failed to create ngrok listener: ngrok agent exited with status 3"},
      // Long enough for the fake to start and record itself, even under Wine on a loaded
      // machine.
      {"hang", "failed to create ngrok listener: ngrok agent did not report a tunnel within 10s",
       10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    setEnv("FAKE_NGROK_MODE", c.mode);
    AgentOptions o = options(token);
    o.timeouts.start = c.timeout;
    auto agent = NgrokAgent::start(o);
    ASSERT_FALSE(agent.ok());
    EXPECT_EQ(agent.error().message, c.expected);
    const Record r = readRecord();
    EXPECT_EQ(r.config, configText(token));
    EXPECT_TRUE(processGone(r.pid));
    EXPECT_FALSE(fs::exists(fs::path(r.configPath()).parent_path()));
    fs::remove(record_());
  }
}

TEST_F(NgrokAgentTest, AgentIsSearchedOnlyInAbsolutePathFolders) {
  // The current folder holds an agent, but neither an empty nor a relative PATH entry reaches it.
  fs::current_path(bin_);
#ifdef _WIN32
  setEnv("PATH", ";.;bin");
  const std::string where = "%PATH%";
#else
  setEnv("PATH", ":.:bin");
  const std::string where = "$PATH";
#endif
  auto agent = NgrokAgent::start(options("tok"));
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(agent.error().message,
            "failed to create ngrok agent: exec: \"ngrok\": executable file not found in " + where);
  EXPECT_FALSE(fs::exists(record_()));
}

TEST_F(NgrokAgentTest, ReportsAnAgentThatDiesLater) {
  setEnv("FAKE_NGROK_MODE", "die-after-start");
  setEnv("FAKE_NGROK_DIE_MS", "300");
  auto agent = NgrokAgent::start(options("tok-456"));
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  std::promise<std::string> exited;
  (*agent)->onExit([&](const std::string& error) { exited.set_value(error); });
  auto error = exited.get_future();
  ASSERT_EQ(error.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(
      error.get(),
      "ngrok agent exited with status 1: session closed: remote gone away (token <redacted>)");
  // A late subscriber hears of it too.
  std::string late;
  (*agent)->onExit([&](const std::string& e) { late = e; });
  EXPECT_NE(late.find("status 1"), std::string::npos);
  (*agent)->stop();
}

#ifndef _WIN32
// Run by AgentDiesWithItsParent in a child of the test: starts an agent with the inherited PATH and
// record file, says so, and waits to be killed. (On Windows a kill-on-close job does this job, and
// killing a test child there would kill its whole job tree anyway.)
TEST(NgrokAgentOrphan, DISABLED_Helper) {
  auto agent = NgrokAgent::start({"tok", "", 5123, {}});
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  std::printf("\nagent-up\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(30s);
}

TEST_F(NgrokAgentTest, AgentDiesWithItsParent) {
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  ProcessEvents events;
  events.onStdout = [&](std::string_view b) {
    std::lock_guard lock(mu);
    output += b;
    cv.notify_all();
  };
  auto helper = AgentProcess::start(
      platform::executablePath(),
      {"--gtest_also_run_disabled_tests", "--gtest_filter=NgrokAgentOrphan.DISABLED_Helper"}, {},
      std::move(events));
  ASSERT_TRUE(helper.ok()) << helper.error().message;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] {
      return output.find("agent-up") != std::string::npos;
    })) << output;
  }
  const int agentPid = readRecord().pid;
  ASSERT_GT(agentPid, 0);
  EXPECT_FALSE(processGone(agentPid));
  (*helper)->stop(0ms);  // SIGKILL: no clean-up of the helper's runs
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processGone(agentPid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(processGone(agentPid));
}
#endif

}  // namespace
}  // namespace kmcp::tunnel
