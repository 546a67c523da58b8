// The benchmark driver: runs kestrion-mcp and the TypeScript SDK peer (bench/peer/peer.mjs)
// against the same fake host, interleaved, and prints each figure for both with their ratio and
// the target it must meet. See docs/performance.md.
//
//   kmcp_bench --node NODE --peer PEER.mjs [--build DIR] [--calls N] [--seconds S] [--quick]
//              [--pin]
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "raw_roundtrip.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace bench;

namespace {

// Measures kestrion-mcp and the peer side by side, in phases that main runs one after another:
// cold start, stdio calls, 10 MB params, HTTP throughput and memory with many tasks in flight.
// Servers and the fake host are child processes that meet through a shared TMPDIR folder;
// StdioServer and HttpClient drive the servers, and samples are kept at index 0 for ours and 1 for
// the peer. The HTTP side is coroutines run by forEach on one thread, so their shared counters
// need no lock. Results pass through row into gRows, which printTable prints and main turns into
// the exit status.
struct Options {
  std::string build;
  std::string node;
  std::string peer;
  int calls = 6000;     // sequential stdio calls per server
  double seconds = 3;   // per HTTP throughput phase
  int inflight = 1000;  // concurrent tasks of the memory phase
  int coldStarts = 10;
  int bigRuns = 3;
  size_t bigBytes = 10u << 20;
  int syscallCalls = 500;  // calls counted under strace, per server and transport
  int allocCalls = 1000;   // calls whose allocations are counted, per transport
  bool pin = false;        // every process on one CPU: no cross-CPU wake-up in a hop
};

Options gOpt;
fs::path gWork;  // private folder of this run

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"kmcp-bench","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Builds the call by joining text, so params must already be valid JSON; it is placed as it is,
// without escaping.
std::string callBody(long id, const std::string& params = R"({"name":"bench"})") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"run_script","arguments":{"name":"hello-world","params":)" +
         params + "}}}";
}

// Finds the answer by text search, without parsing. The character after the number must be ',' or
// '}', so a search for id 1 passes over "id":10 and goes on to the next match. It relies on
// compact JSON: with a space after the colon nothing would match.
bool isAnswerTo(const std::string& line, long id) {
  const std::string key = "\"id\":" + std::to_string(id);
  for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
    const size_t end = at + key.size();
    if (end < line.size() && (line[end] == ',' || line[end] == '}')) return true;
  }
  return false;
}

// ---- the two servers ----

enum class Kind { Ours, Peer };
const char* name(Kind k) { return k == Kind::Ours ? "kestrion-mcp" : "TS SDK peer"; }

// The environment of a server whose host listens in sockDir.
Env serverEnv(const fs::path& sockDir, const std::string& tag) {
  Env e = currentEnv();
  // This is how server and host meet: Host runs with the same folder as its TMPDIR, and its socket
  // lies there.
  e["TMPDIR"] = sockDir.string();
  // Each tag has an APPDATA folder of its own, which keeps the two servers' files there apart.
  // USER_DATA_DIR is removed below so that a value set by the caller does not reach them.
  e["APPDATA"] = (gWork / ("appdata-" + tag)).string();
  e["HOME"] = (gWork / "home").string();
  e.erase("USER_DATA_DIR");
  return e;
}

// The environment of one of our servers whose allocations are counted (bench/alloc_count.cpp)
// into the file `counter`.
Env countingEnv(Env e, const fs::path& counter) {
  // The dynamic loader puts this library's malloc in front of the C library's. Only servers
  // started with a counter get it, so the timed ones carry no counting cost.
  e["LD_PRELOAD"] = gOpt.build + "/libkmcp_alloc_count.so";
  e["KMCP_ALLOC_COUNT_FILE"] = counter.string();
  return e;
}

// The count so far of the server counting into `counter`.
uint64_t allocations(const fs::path& counter) {
  // The server counts into a shared mapping of this file and an ordinary read sees the same pages,
  // so the figure is current without the server's help. A file shorter than eight bytes means that
  // nothing was mapped, and the run ends.
  std::ifstream in(counter, std::ios::binary);
  uint64_t n = 0;
  if (!in.read(reinterpret_cast<char*>(&n), sizeof n))
    die("no allocation count in " + counter.string());
  return n;
}

std::vector<std::string> stdioArgv(Kind k) {
  if (k == Kind::Ours) return {gOpt.build + "/kestrion-mcp", "--stdio"};
  return {gOpt.node, gOpt.peer, "--stdio"};
}

// Owns one server process that speaks one JSON message per line over its pipes. Calls go strictly
// one after another, each reading until its own answer, so a latency sample holds one call and no
// queueing. initialize has to come before runScript.
class StdioServer {
 public:
  StdioServer(Kind k, const fs::path& sockDir, const fs::path& counter = {}) : kind_(k) {
    Env env = serverEnv(sockDir, k == Kind::Ours ? "ours" : "peer");
    if (!counter.empty()) env = countingEnv(std::move(env), counter);
    child_ = spawn(stdioArgv(k), env, true, (gWork / "stderr.log").string());
    reader_.reset(child_.out);
  }
  ~StdioServer() { stop(child_); }
  StdioServer(const StdioServer&) = delete;
  StdioServer& operator=(const StdioServer&) = delete;

  void send(const std::string& line) {
    std::string l = line + "\n";
    if (!writeAll(child_.in, l.data(), l.size())) die(std::string(name(kind_)) + ": stdin closed");
  }
  // Lines without this id, such as notifications, are read and dropped, which works because no
  // second request is outstanding. The timeout counts anew for each line read.
  std::string await(long id, int timeoutMs = 60000) {
    std::string line;
    for (;;) {
      if (!reader_.line(line, timeoutMs))
        die(std::string(name(kind_)) + ": no answer to request " + std::to_string(id));
      if (isAnswerTo(line, id)) return line;
    }
  }
  std::string call(long id, const std::string& body) {
    send(body);
    return await(id);
  }
  void initialize() {
    call(1, kInit);
    send(kInitialized);
  }
  // One run_script call; the answer is checked.
  void runScript(const std::string& params = R"({"name":"bench"})", size_t expectAtLeast = 0) {
    // next_ starts at 1, the id that kInit uses, so the first tool call gets 2.
    const long id = ++next_;
    const std::string answer = call(id, callBody(id, params));
    // An error result or an answer that is too short ends the benchmark, so a failing server
    // cannot pass for a quick one. For the 10 MB calls the minimum is the blob's size, which an
    // answer without the echo would not reach.
    if (answer.find("\"isError\":true") != std::string::npos || answer.size() < expectAtLeast)
      die(std::string(name(kind_)) + ": run_script failed: " + answer.substr(0, 300));
  }
  pid_t pid() const { return child_.pid; }

 private:
  Kind kind_;
  Child child_;
  Reader reader_;
  long next_ = 1;
};

// An HTTP server process on a free port.
class HttpServer {
 public:
  HttpServer(Kind k, const fs::path& sockDir, const fs::path& counter = {}) {
    const std::string tag = k == Kind::Ours ? "ours" : "peer";
    if (k == Kind::Ours) {
      // Our server is told its port, so one is picked beforehand. The peer is started with
      // --port=0 and reports its port on its output, which is why it is the one given pipes.
      port_ = freePort();
      Env env = serverEnv(sockDir, tag);
      if (!counter.empty()) env = countingEnv(std::move(env), counter);
      child_ = spawn(
          {gOpt.build + "/kestrion-mcp", "--host=127.0.0.1", "--port=" + std::to_string(port_)},
          env, false, (gWork / "stderr.log").string());
    } else {
      child_ = spawn({gOpt.node, gOpt.peer, "--http", "--port=0"}, serverEnv(sockDir, tag), true,
                     (gWork / "stderr.log").string());
      // The Reader borrows child_.out just for this first line. The descriptor stays open in
      // child_ until stop, so the peer's output pipe keeps a reading end.
      Reader r(child_.out);
      std::string line;
      if (!r.line(line, 20000) || line.rfind("listening ", 0) != 0)
        die("peer: HTTP server did not start");
      // The prefix "listening " is ten characters long, so "listening 40123" yields port 40123.
      port_ = static_cast<uint16_t>(std::stoi(line.substr(10)));
    }
    waitListening();
  }
  ~HttpServer() { stop(child_); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  uint16_t port() const { return port_; }
  pid_t pid() const { return child_.pid; }

 private:
  // Port 0 lets the system choose a free port; the acceptor closes on return, which leaves the
  // number for the server to bind.
  static uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
  }
  // Tries up to 400 times with 25 ms between, about 10 s, using a new socket each time. The
  // connection that gets through is closed at once, so the server sees one connection without a
  // request before the measurements.
  void waitListening() {
    asio::io_context io;
    for (int i = 0; i < 400; ++i) {
      tcp::socket s(io);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
      if (!ec) return;
      sleepMs(25);
    }
    die("HTTP server did not listen on port " + std::to_string(port_));
  }
  Child child_;
  uint16_t port_ = 0;
};

// ---- the fake host ----

class Host {
 public:
  // Starts fake_host and returns only once its ready file exists, after at most 400 waits of 10
  // ms, about 4 s. The tag names the folder under gWork, so hosts alive together need different
  // tags to keep their sockets apart.
  Host(const std::string& tag, const std::string& configJson) {
    dir_ = gWork / tag;
    fs::create_directories(dir_);
    const fs::path ready = dir_ / "ready";
    Env e = currentEnv();
    e["TMPDIR"] = dir_.string();
    std::string cfg = configJson;
    // The new member goes in before the last character, which must be the closing brace of an
    // object that has a member already: {"demo":true} becomes {"demo":true,"readyFile":"..."}.
    cfg.insert(cfg.size() - 1, R"(,"readyFile":")" + ready.string() + "\"");
    child_ = spawn({gOpt.build + "/fake_host", "--config-json", cfg}, e, false,
                   (gWork / "stderr.log").string());
    for (int i = 0; i < 400 && !fs::exists(ready); ++i) sleepMs(10);
    if (!fs::exists(ready)) die("the fake host did not start");
  }
  ~Host() { stop(child_); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  const fs::path& dir() const { return dir_; }
  pid_t pid() const { return child_.pid; }
  std::string socket() const { return (dir_ / "Kestrion Zirezud.sock").string(); }

 private:
  fs::path dir_;
  Child child_;
};

// ---- HTTP client ----

constexpr auto kAwait = asio::use_awaitable;

// One connection and its session. buffer stays with the connection because a read may take in
// bytes beyond the current response. session is empty until openSession fills it, and post goes by
// that when it decides on the session headers.
struct HttpClient {
  explicit HttpClient(asio::any_io_executor ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string session;
  std::string host;
};

asio::awaitable<bhttp::response<bhttp::string_body>> post(HttpClient& c, const std::string& body) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/mcp", 11};
  req.set(bhttp::field::host, c.host);
  req.set(bhttp::field::content_type, "application/json");
  req.set(bhttp::field::accept, "application/json, text/event-stream");
  // The initialize request goes out without these headers, as the server hands out the session id
  // in its answer to it.
  if (!c.session.empty()) {
    req.set("Mcp-Session-Id", c.session);
    req.set("Mcp-Protocol-Version", "2025-03-26");
  }
  req.body() = body;
  req.prepare_payload();
  co_await bhttp::async_write(c.stream, req, kAwait);
  bhttp::response_parser<bhttp::string_body> parser;
  // 64 MiB replaces the parser's smaller default limit, beyond which the read would fail.
  parser.body_limit(64u << 20);
  co_await bhttp::async_read(c.stream, c.buffer, parser, kAwait);
  co_return parser.release();
}

// Connects and does the handshake in its required order: initialize, the session id out of that
// answer, then the initialized notification, which must be met with 202. A failure is thrown and
// comes out of the forEach that runs this.
asio::awaitable<void> openSession(HttpClient& c, uint16_t port) {
  c.host = "127.0.0.1:" + std::to_string(port);
  co_await c.stream.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                  kAwait);
  // Without this, Nagle's algorithm could hold back a small write until earlier data is
  // acknowledged, and the driver's own delay would count as latency.
  c.stream.socket().set_option(tcp::no_delay(true));
  auto init = co_await post(c, kInit);
  auto sid = init.find("Mcp-Session-Id");
  if (init.result_int() != 200 || sid == init.end())
    throw std::runtime_error("initialize failed: " + init.body());
  c.session = std::string(sid->value());
  auto ack = co_await post(c, kInitialized);
  if (ack.result_int() != 202) throw std::runtime_error("notifications/initialized failed");
}

// Ends the session on the server, so that one run does not leave its sessions to the next. Errors
// go to ec and do not stop the benchmark.
asio::awaitable<void> closeSession(HttpClient& c) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::delete_, "/mcp", 11};
  req.set(bhttp::field::host, c.host);
  req.set("Mcp-Session-Id", c.session);
  req.set(bhttp::field::connection, "close");
  boost::system::error_code ec;
  co_await bhttp::async_write(c.stream, req, asio::redirect_error(kAwait, ec));
  bhttp::response<bhttp::string_body> res;
  co_await bhttp::async_read(c.stream, c.buffer, res, asio::redirect_error(kAwait, ec));
  c.stream.socket().close(ec);
}

asio::awaitable<void> callTool(HttpClient& c, long id) {
  auto res = co_await post(c, callBody(id));
  // Status 200 alone is not enough, since a tool error can travel in a 200 as well; the greeting
  // shows that the host's output came back.
  if (res.result_int() != 200 || res.body().find("Hello, bench!") == std::string::npos ||
      res.body().find("\"isError\":true") != std::string::npos)
    throw std::runtime_error("tools/call failed: " + res.body().substr(0, 300));
}

// Runs fn(i) for i in [0, n) with at most `width` at a time, on io; returns once all ended.
void forEach(asio::io_context& io, int n, int width, std::function<asio::awaitable<void>(int)> fn) {
  // The workers share this index, and each takes the next item when its current one ends: 1000
  // items at width 32 keep 32 under way until the items run out. Only the thread inside io.run()
  // touches it, so it needs no atomic.
  auto next = std::make_shared<int>(0);
  std::exception_ptr failure;
  for (int w = 0; w < std::min(n, width); ++w) {
    // Each spawned lambda keeps its own copy of fn, so the captures of a coroutine lambda passed
    // in stay alive while its frames are suspended.
    asio::co_spawn(
        io,
        [next, n, fn]() -> asio::awaitable<void> {
          while (*next < n) co_await fn((*next)++);
        },
        [&failure](std::exception_ptr e) {
          // The first failure is kept while the other workers go on. An exception thrown from this
          // handler would leave io.run() with them still suspended.
          if (e && !failure) failure = e;
        });
  }
  // run returns when io has no work left at all, and that includes coroutines the caller spawned
  // beforehand, such as the sampler of inflightMemory. restart clears the stopped state; without
  // it the next forEach on this io would return at once with nothing done.
  io.run();
  io.restart();
  if (failure) std::rethrow_exception(failure);
}

// System calls per call of the process `pid` (all its threads) while `run` makes `calls` calls,
// counted by strace attached for that stretch only (strace slows the calls: no times are taken
// meanwhile). 0 when strace is not available.
double syscallsPerCall(pid_t pid, int calls, const std::function<void()>& run) {
  const fs::path out = gWork / "strace.txt";
  fs::remove(out);
  Child tracer =
      spawn({"/usr/bin/strace", "-c", "-f", "-q", "-o", out.string(), "-p", std::to_string(pid)},
            currentEnv(), false, (gWork / "stderr.log").string());
  sleepMs(500);  // attached to every thread
  run();
  // After this pause SIGINT makes strace detach and write its summary; waiting for its exit
  // ensures that the file is complete before it is read.
  sleepMs(200);
  ::kill(tracer.pid, SIGINT);
  int status = 0;
  ::waitpid(tracer.pid, &status, 0);
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    // The count is the fourth word whether or not an errors column follows: 3000 system calls over
    // 500 tool calls give 6.0. Without a total line the result is 0, which atMost takes as a
    // target not met.
    for (std::string x; words >> x;) w.push_back(x);
    // "100.00 seconds usecs/call calls [errors] total"
    if (w.size() >= 5 && w.back() == "total") return std::stod(w[3]) / calls;
  }
  return 0;
}

// `calls` run_script calls over streamable HTTP in one session.
void httpCalls(uint16_t port, int calls) {
  // Opening and closing the session fall inside the counted stretch too, spread over all the
  // calls.
  asio::io_context io(1);
  HttpClient c(io.get_executor());
  forEach(io, 1, 1, [&](int) -> asio::awaitable<void> {
    co_await openSession(c, port);
    for (long id = 10; id < 10 + calls; ++id) co_await callTool(c, id);
    co_await closeSession(c);
  });
}

// Allocations per call of our HTTP server counting into `counter`: one session, warmed up first.
double httpAllocationsPerCall(uint16_t port, const fs::path& counter) {
  asio::io_context io(1);
  HttpClient c(io.get_executor());
  uint64_t before = 0, after = 0;
  forEach(io, 1, 1, [&](int) -> asio::awaitable<void> {
    co_await openSession(c, port);
    long id = 10;
    // These calls keep the one-time allocations of a new process and session out of the count.
    // Both readings are taken between awaited calls, when this client has no request under way.
    for (int i = 0; i < 200; ++i) co_await callTool(c, ++id);
    before = allocations(counter);
    for (int i = 0; i < gOpt.allocCalls; ++i) co_await callTool(c, ++id);
    after = allocations(counter);
    co_await closeSession(c);
  });
  return static_cast<double>(after - before) / gOpt.allocCalls;
}

struct Throughput {
  double callsPerSecond = 0;
  double serverCpuPerCall = 0;
  double driverCpuPerCall = 0;
  long hwmKb = 0;
};

// who sets the scope: RUSAGE_SELF covers all threads of the driver, RUSAGE_THREAD just the calling
// one.
double cpuOf(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double selfCpu() { return cpuOf(RUSAGE_SELF); }

Throughput httpThroughput(const HttpServer& server, int sessions) {
  asio::io_context io(1);
  // Declared after io, so the sockets are destroyed while their io_context still exists.
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < sessions; ++i)
    clients.push_back(std::make_unique<HttpClient>(io.get_executor()));
  forEach(io, sessions, 32,
          [&](int i) { return openSession(*clients[static_cast<size_t>(i)], server.port()); });
  // Warm-up, then the measured window.
  long calls = 0;
  // The loops see until and counting through references, so one loop serves both the 300 ms
  // warm-up and the measured window, once both are changed in between.
  Clock::time_point until = Clock::now() + std::chrono::milliseconds(300);
  bool counting = false;
  auto loop = [&](int i) -> asio::awaitable<void> {
    HttpClient& c = *clients[static_cast<size_t>(i)];
    long id = 10;
    while (Clock::now() < until) {
      co_await callTool(c, ++id);
      if (counting) ++calls;
    }
  };
  forEach(io, sessions, sessions, loop);
  const ProcFigures before = figures(server.pid());
  const double selfBefore = selfCpu();
  const auto start = Clock::now();
  until = start + std::chrono::milliseconds(static_cast<int>(gOpt.seconds * 1000));
  counting = true;
  forEach(io, sessions, sessions, loop);
  // The loops check the time only between calls, so calls under way at the deadline are finished
  // and counted. The rate therefore divides by the time really taken: 30600 calls in 3.06 s make
  // 10000 a second.
  const double elapsed = secondsSince(start);
  const ProcFigures after = figures(server.pid());
  Throughput t;
  t.callsPerSecond = static_cast<double>(calls) / elapsed;
  t.serverCpuPerCall = (after.cpuSeconds - before.cpuSeconds) / static_cast<double>(calls);
  t.driverCpuPerCall = (selfCpu() - selfBefore) / static_cast<double>(calls);
  // The kernel's peak never falls, so for a server used in several runs this is the peak so far,
  // not that of this run alone.
  t.hwmKb = after.hwmKb;
  forEach(io, sessions, 32, [&](int i) { return closeSession(*clients[static_cast<size_t>(i)]); });
  return t;
}

// Gives a running total over the whole record, so a caller has to compare it with an earlier
// reading. A record that does not exist yet counts as 0.
size_t countSubmissions(const fs::path& record) {
  std::ifstream in(record);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find("\"tasks.submit\"") != std::string::npos;
  return n;
}

struct InFlight {
  long idleKb = 0, sessionsKb = 0, inflightKb = 0, threadsIdle = 0, threadsInflight = 0;
  double allAnsweredSeconds = 0;
};

// n sessions, one run_script each held by the host until all n are in flight.
InFlight inflightMemory(const HttpServer& server, const Host& host, const fs::path& record) {
  InFlight r;
  sleepMs(300);
  ProcFigures f = figures(server.pid());
  r.idleKb = f.rssKb;
  r.threadsIdle = f.threads;
  asio::io_context io(1);
  const int n = gOpt.inflight;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<HttpClient>(io.get_executor()));
  forEach(io, n, 32,
          [&](int i) { return openSession(*clients[static_cast<size_t>(i)], server.port()); });
  // The pause lets the server settle after the handshakes. This reading is the base that main
  // subtracts to get the growth per task.
  sleepMs(300);
  r.sessionsKb = figures(server.pid()).rssKb;
  // Both servers run against the same host and record, so lines already there are set aside: with
  // 1000 left by the first server, the second run waits for 2000.
  const size_t before = countSubmissions(record);
  bool sampled = false;
  // The sampler runs beside the calls: once the host holds all n submissions, it reads the
  // server's figures (the host answers none before its delay).
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io);
        // Giving up after 20 s lets the io.run() in forEach come to an end, so that the check of
        // sampled below can report it.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
          if (countSubmissions(record) >= before + static_cast<size_t>(n)) {
            const ProcFigures g = figures(server.pid());
            r.inflightKb = g.rssKb;
            r.threadsInflight = g.threads;
            sampled = true;
            co_return;
          }
          // Awaiting a timer hands the thread back to io; a plain sleep would hold up the very
          // calls being waited for.
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(kAwait);
        }
      },
      asio::detached);
  const auto start = Clock::now();
  // Every call can use id 100, since each runs in a session of its own. The width equals n, so no
  // call has to wait for another to end.
  forEach(io, n, n, [&](int i) { return callTool(*clients[static_cast<size_t>(i)], 100); });
  r.allAnsweredSeconds = secondsSince(start);
  if (!sampled)
    die("the host never held all " + std::to_string(n) + " tasks at once (" + host.dir().string() +
        ")");
  forEach(io, n, 32, [&](int i) { return closeSession(*clients[static_cast<size_t>(i)]); });
  return r;
}

// ---- output ----

struct Row {
  std::string figure, ours, peer, ratio, target;
  bool ok = true;
  bool hasTarget = false;
};
// Callers adjust the row just added through gRows.back(), so such a change must come before the
// next call of row.
std::vector<Row> gRows;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}
std::string us(double s) { return fmt("%.1f us", s * 1e6); }
std::string ms(double s) { return fmt("%.1f ms", s * 1e3); }
std::string mib(long kb) { return fmt("%.1f MiB", static_cast<double>(kb) / 1024.0); }

// `better` is how many times ours beats the peer (higher is better); a target needs `need`.
void row(std::string figure, std::string ours, std::string peer, double better, double need = 0,
         std::string target = "") {
  Row r{std::move(figure), std::move(ours), std::move(peer), fmt("%.1fx", better),
        std::move(target)};
  // A need of 0 means no target, and the row can neither pass nor fail. With a need of 20, a cold
  // start of 8 ms against 200 ms is 25x and passes.
  if (need > 0) {
    r.hasTarget = true;
    r.ok = better >= need;
  }
  gRows.push_back(std::move(r));
  std::fprintf(stderr, "  %s: %s vs %s\n", gRows.back().figure.c_str(), gRows.back().ours.c_str(),
               gRows.back().peer.c_str());
}

// The last row's target: ours at most `limit`, judged on the figure as printed (one decimal).
void atMost(double limit, double ours) {
  Row& r = gRows.back();
  r.hasTarget = true;
  // Judging the rounded value keeps the verdict in step with the table: at a limit of 6, 6.04
  // prints as 6.0 and passes, while 6.06 prints as 6.1 and fails. A figure of 0 means that nothing
  // was counted and does not pass.
  r.ok = ours > 0 && std::round(ours * 10) / 10 <= limit;
  r.target = "ours <= " + fmt("%.0f", limit);
}

void printTable() {
  std::printf("\n| figure | kestrion-mcp | TS SDK peer | ours better by | target | met |\n");
  std::printf("|---|---:|---:|---:|---|---|\n");
  int failed = 0;
  for (const Row& r : gRows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.ours.c_str(),
                r.peer.c_str(), r.ratio.c_str(), r.target.c_str(),
                !r.hasTarget ? ""
                : r.ok       ? "yes"
                             : "**NO**");
    failed += r.hasTarget && !r.ok;
  }
  std::printf("\n%s\n",
              failed ? (std::to_string(failed) + " target(s) not met").c_str() : "all targets met");
}

void phase(const char* title) { std::fprintf(stderr, "== %s\n", title); }

void parseArgs(int argc, char** argv) {
  gOpt.build = fs::absolute(argv[0]).parent_path().string();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read the value as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value of " + a);
      return argv[++i];
    };
    if (a == "--build") gOpt.build = value();
    else if (a == "--node") gOpt.node = value();
    else if (a == "--peer") gOpt.peer = value();
    else if (a == "--calls") gOpt.calls = std::stoi(value());
    else if (a == "--seconds") gOpt.seconds = std::stod(value());
    else if (a == "--pin") gOpt.pin = true;
    else if (a == "--quick") {
      // Options apply in the order given: --quick --calls 50 makes 50 calls, while --calls 50
      // --quick makes 1000.
      gOpt.calls = 1000;
      gOpt.seconds = 1;
      gOpt.coldStarts = 3;
      gOpt.bigRuns = 1;
      gOpt.inflight = 200;
    } else
      die("usage: kmcp_bench --node NODE --peer PEER.mjs [--build DIR] [--calls N] [--seconds S] "
          "[--quick] [--pin]");
  }
  if (gOpt.node.empty() || gOpt.peer.empty()) die("--node and --peer are required");
  if (gOpt.pin) {
    // Inherited by every process started after this: driver, servers and host share CPU 0.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) die("--pin: sched_setaffinity failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  parseArgs(argc, argv);
  // With SIGPIPE ignored, a write to a server that has died fails with EPIPE and ends in send's
  // message, where the signal would kill the driver without a word.
  std::signal(SIGPIPE, SIG_IGN);
  // 1000 sessions need more than 1024 descriptors, here and in the servers (inherited).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  char tmpl[] = "/tmp/kmcp-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  gWork = tmpl;
  fs::create_directories(gWork / "home");
  const auto started = Clock::now();

  try {
    // The fast host: answers and completes at once, on the connection's own thread.
    Host fast("h", R"({"demo":true,"inline":true})");

    phase("cold start (spawn -> initialize answer)");
    {
      std::vector<double> t[2];
      for (int i = 0; i < gOpt.coldStarts; ++i) {
        for (Kind k : {Kind::Ours, Kind::Peer}) {
          // The clock starts before the process is created and stops at its answer. The server is
          // shut down by its destructor, after the sample is stored, so that time is not included.
          const auto start = Clock::now();
          StdioServer s(k, fast.dir());
          s.call(1, kInit);
          t[k == Kind::Peer].push_back(secondsSince(start));
        }
      }
      const double o = percentile(t[0], 0.5), p = percentile(t[1], 0.5);
      row("cold start, median of " + std::to_string(gOpt.coldStarts), ms(o), ms(p), p / o, 20,
          ">= 20x");
    }

    phase("stdio round trips (raw, ours and the peer interleaved)");
    {
      StdioServer ours(Kind::Ours, fast.dir());
      StdioServer peer(Kind::Peer, fast.dir());
      ours.initialize();
      peer.initialize();
      sleepMs(500);
      // Read before any tool call, so the idle RSS row further down shows servers that have only
      // been initialized.
      const long idleOurs = figures(ours.pid()).rssKb, idlePeer = figures(peer.pid()).rssKb;
      long rawId = 0;
      for (int i = 0; i < 300; ++i) {
        ours.runScript();
        peer.runScript();
      }
      rawRoundTrips(fast.socket(), 300, rawId);
      std::vector<double> raw, lat[2];
      double cpu[2] = {0, 0}, rawCpu = 0;
      const int rounds = 6;
      // 6000 calls give 1000 a round. With --quick, 1000 / 6 is cut to 166, or 996 in all, which
      // is why the averages below divide by per * rounds.
      const int per = gOpt.calls / rounds;
      // Each round measures raw, ours and the peer in turn, so a drift in machine load over the
      // run falls on all three.
      for (int round = 0; round < rounds; ++round) {
        const double r0 = cpuOf(RUSAGE_THREAD);
        auto r = rawRoundTrips(fast.socket(), per, rawId);
        rawCpu += cpuOf(RUSAGE_THREAD) - r0;
        raw.insert(raw.end(), r.begin(), r.end());
        for (Kind k : {Kind::Ours, Kind::Peer}) {
          StdioServer& s = k == Kind::Ours ? ours : peer;
          // CPU time is read around the whole batch, as the clock ticks of /proc are too coarse
          // for single calls.
          const double c0 = figures(s.pid()).cpuSeconds;
          for (int i = 0; i < per; ++i) {
            const auto t = Clock::now();
            s.runScript();
            lat[k == Kind::Peer].push_back(secondsSince(t));
          }
          cpu[k == Kind::Peer] += figures(s.pid()).cpuSeconds - c0;
        }
      }
      const double rawP50 = percentile(raw, 0.5);
      const double o50 = percentile(lat[0], 0.5), p50 = percentile(lat[1], 0.5);
      const double o99 = percentile(lat[0], 0.99), p99 = percentile(lat[1], 0.99);
      const double calls = static_cast<double>(per * rounds);
      row("raw host round trip p50 / p99 (no MCP)", us(rawP50) + " / " + us(percentile(raw, 0.99)),
          "", 1);
      gRows.back().ratio = "";
      row("raw client CPU per round trip (one write, one wait)", us(rawCpu / calls), "", 1);
      gRows.back().ratio = "";
      // A stdio call is two hand-offs through the kernel: 2.0x the raw round trip is the floor.
      row("stdio run_script p50 vs raw p50", us(o50), us(p50), rawP50 / o50 * 2.3, 1,
          "ours <= 2.3x raw (" + fmt("%.2fx", o50 / rawP50) + ")");
      // What row judged was the margin to the 2.3x limit: raw 20 us and ours 44 us make 20 / 44 *
      // 2.3 = 1.05, which passes a need of 1. The cell now gets the gain over the peer, as in the
      // other rows.
      gRows.back().ratio = fmt("%.1fx", p50 / o50);
      row("stdio run_script p99, " + std::to_string(per * rounds) + " calls", us(o99), us(p99),
          p99 / o99, 5, ">= 5x");
      const double floorCpu = rawCpu / calls;
      row("server CPU per stdio call", us(cpu[0] / calls), us(cpu[1] / calls), cpu[1] / cpu[0], 1,
          "ours <= 2.3x raw client CPU (" + fmt("%.2fx", cpu[0] / calls / floorCpu) + ")");
      // The need of 1 passed above switches the target on, but this test decides it: our CPU per
      // call against 2.3 times that of the raw client.
      gRows.back().ok = cpu[0] / calls <= 2.3 * floorCpu;
      double sys[2];
      for (Kind k : {Kind::Ours, Kind::Peer}) {
        StdioServer& s = k == Kind::Ours ? ours : peer;
        sys[k == Kind::Peer] = syscallsPerCall(s.pid(), gOpt.syscallCalls, [&] {
          for (int i = 0; i < gOpt.syscallCalls; ++i) s.runScript();
        });
      }
      row("server system calls per stdio call", fmt("%.1f", sys[0]), fmt("%.1f", sys[1]),
          sys[0] > 0 ? sys[1] / sys[0] : 0);
      atMost(6, sys[0]);
      {
        const fs::path counter = gWork / "stdio.allocations";
        // A server for the counting alone, so the preloaded library touches neither of the timed
        // processes. After 200 warm-up calls, 25000 allocations over the next 1000 would be 25.0
        // per call and just meet the limit.
        StdioServer counted(Kind::Ours, fast.dir(), counter);
        counted.initialize();
        for (int i = 0; i < 200; ++i) counted.runScript();
        const uint64_t before = allocations(counter);
        for (int i = 0; i < gOpt.allocCalls; ++i) counted.runScript();
        row("server allocations per stdio call",
            fmt("%.1f", static_cast<double>(allocations(counter) - before) / gOpt.allocCalls), "",
            1);
        gRows.back().ratio = "";
        atMost(25, static_cast<double>(allocations(counter) - before) / gOpt.allocCalls);
      }
      row("idle RSS (stdio, initialized)", mib(idleOurs), mib(idlePeer),
          static_cast<double>(idlePeer) / static_cast<double>(idleOurs), 8, ">= 8x (1/8)");

      phase("10 MB params round trip (stdio)");
      // 10u << 20 is 10485760 bytes, and runScript is given the same number as the least length of
      // the answer.
      const std::string blob(gOpt.bigBytes, 'x');
      const std::string params = R"({"name":"bench","blob":")" + blob + "\"}";
      // One untimed call each first: the host, our kept memory and the peer's compiler warm up,
      // so that the calls measured are not the first either side makes of this size.
      ours.runScript(params, gOpt.bigBytes);
      peer.runScript(params, gOpt.bigBytes);
      std::vector<double> big[2];
      double serverCpu[2] = {0, 0};
      double hostCpu = 0;  // the host's share of our calls
      for (int i = 0; i < gOpt.bigRuns; ++i) {
        for (Kind k : {Kind::Ours, Kind::Peer}) {
          StdioServer& server = k == Kind::Ours ? ours : peer;
          const double s0 = figures(server.pid()).cpuSeconds;
          const double h0 = figures(fast.pid()).cpuSeconds;
          const auto t = Clock::now();
          server.runScript(params, gOpt.bigBytes);
          big[k == Kind::Peer].push_back(secondsSince(t));
          serverCpu[k == Kind::Peer] += figures(server.pid()).cpuSeconds - s0;
          if (k == Kind::Ours) hostCpu += figures(fast.pid()).cpuSeconds - h0;
        }
      }
      const double ob = percentile(big[0], 0.5), pb = percentile(big[1], 0.5);
      row("10 MB params round trip (stdio), median", ms(ob), ms(pb), pb / ob, 5, ">= 5x");
      const double oc = serverCpu[0] / gOpt.bigRuns, pc = serverCpu[1] / gOpt.bigRuns;
      // A short run may show no ticks at all for ours; the ratio is then given as 0, which avoids
      // a division by zero.
      row("server CPU per 10 MB call", ms(oc), ms(pc), oc > 0 ? pc / oc : 0);
      row("the host's CPU per 10 MB echo (during our calls)", ms(hostCpu / gOpt.bigRuns), "", 1);
      gRows.back().ratio = "";
      {
        // What the host itself spends on the same argument, straight over its socket.
        const std::string input = R"({"name":"bench","blob":")" + blob + "\"}";
        std::vector<double> hostOnly;
        for (int i = 0; i < gOpt.bigRuns; ++i) {
          auto r = rawRoundTrips(fast.socket(), 1, rawId, input);
          hostOnly.push_back(r.front());
        }
        row("the host's own 10 MB echo (raw, no MCP), median", ms(percentile(hostOnly, 0.5)), "",
            1);
        gRows.back().ratio = "";
      }
      row("peak RSS after the 10 MB calls", mib(figures(ours.pid()).hwmKb),
          mib(figures(peer.pid()).hwmKb),
          static_cast<double>(figures(peer.pid()).hwmKb) /
              static_cast<double>(figures(ours.pid()).hwmKb));
    }

    phase("streamable HTTP throughput");
    {
      HttpServer ours(Kind::Ours, fast.dir());
      HttpServer peer(Kind::Peer, fast.dir());
      // The same two servers take 1, 16 and 64 sessions in rising order, so each peak RSS row also
      // covers the smaller runs before it.
      for (int sessions : {1, 16, 64}) {
        const Throughput o = httpThroughput(ours, sessions);
        const Throughput p = httpThroughput(peer, sessions);
        const std::string n = std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
        // Throughput has a target only at 64 sessions, while server CPU per call has one at each
        // count.
        const bool target = sessions == 64;
        row("HTTP calls/s, " + n, fmt("%.0f", o.callsPerSecond), fmt("%.0f", p.callsPerSecond),
            o.callsPerSecond / p.callsPerSecond, target ? 3 : 0, target ? ">= 3x" : "");
        row("server CPU per HTTP call, " + n, us(o.serverCpuPerCall), us(p.serverCpuPerCall),
            p.serverCpuPerCall / o.serverCpuPerCall, 10, ">= 10x");
        row("load generator CPU per call, " + n, us(o.driverCpuPerCall), us(p.driverCpuPerCall),
            p.driverCpuPerCall / o.driverCpuPerCall);
        // This is the driver's own cost and no merit of either server, so the ratio is blanked.
        gRows.back().ratio = "";
        row("peak RSS after " + n, mib(o.hwmKb), mib(p.hwmKb),
            static_cast<double>(p.hwmKb) / static_cast<double>(o.hwmKb));
      }
      double sys[2];
      for (Kind k : {Kind::Ours, Kind::Peer}) {
        const HttpServer& s = k == Kind::Ours ? ours : peer;
        sys[k == Kind::Peer] = syscallsPerCall(s.pid(), gOpt.syscallCalls,
                                               [&] { httpCalls(s.port(), gOpt.syscallCalls); });
      }
      row("server system calls per HTTP call, 1 session", fmt("%.1f", sys[0]), fmt("%.1f", sys[1]),
          sys[0] > 0 ? sys[1] / sys[0] : 0);
      atMost(7, sys[0]);
      {
        const fs::path counter = gWork / "http.allocations";
        HttpServer counted(Kind::Ours, fast.dir(), counter);
        const double n = httpAllocationsPerCall(counted.port(), counter);
        row("server allocations per HTTP call, 1 session", fmt("%.1f", n), "", 1);
        gRows.back().ratio = "";
        atMost(40, n);
      }
    }

    phase(("memory with " + std::to_string(gOpt.inflight) + " tasks in flight over HTTP").c_str());
    {
      // This host holds every completion for a while (a thread of its own per request).
      const fs::path record = gWork / "held.record";
      // The host holds each completion for 4000 ms. The sample shows all tasks in flight as long
      // as the last submission is recorded before the first one's hold runs out.
      Host slow(
          "s",
          R"({"record":")" + record.string() +
              R"(","lifetimeMs":600000,"methods":{"tasks.submit":{"result":{"accepted":true},)"
              R"("complete":{"status":"completed","output":{"message":"Hello, bench!"}},"completeDelayMs":4000}}})");
      InFlight r[2];
      for (Kind k : {Kind::Ours, Kind::Peer}) {
        // Each side gets a fresh server, so its idle reading holds nothing left over from the
        // throughput phase, and it is stopped before the other starts.
        HttpServer s(k, slow.dir());
        r[k == Kind::Peer] = inflightMemory(s, slow, record);
      }
      const double n = gOpt.inflight;
      // Going from 90000 KB with 1000 idle sessions to 120000 KB in flight is 30 KB a task. perAll
      // starts from the idle server instead, so it includes the sessions and connections.
      const double perTask[2] = {static_cast<double>(r[0].inflightKb - r[0].sessionsKb) / n,
                                 static_cast<double>(r[1].inflightKb - r[1].sessionsKb) / n};
      const double perAll[2] = {static_cast<double>(r[0].inflightKb - r[0].idleKb) / n,
                                static_cast<double>(r[1].inflightKb - r[1].idleKb) / n};
      const std::string count = std::to_string(gOpt.inflight);
      row("RSS idle / with " + count + " sessions / " + count + " tasks in flight",
          mib(r[0].idleKb) + " / " + mib(r[0].sessionsKb) + " / " + mib(r[0].inflightKb),
          mib(r[1].idleKb) + " / " + mib(r[1].sessionsKb) + " / " + mib(r[1].inflightKb),
          static_cast<double>(r[1].inflightKb) / static_cast<double>(r[0].inflightKb));
      row("RSS growth per in-flight task (over idle sessions)", fmt("%.1f KB", perTask[0]),
          fmt("%.1f KB", perTask[1]), perTask[0] > 0 ? perTask[1] / perTask[0] : 0);
      // row judges a ratio, while this limit is on our own figure, so the target is set by hand.
      gRows.back().hasTarget = true;
      gRows.back().ok = perTask[0] < 50;
      gRows.back().target = "ours well under 100 KB";
      row("RSS growth per task incl. its session and connection", fmt("%.1f KB", perAll[0]),
          fmt("%.1f KB", perAll[1]), perAll[1] / perAll[0]);
      gRows.back().hasTarget = true;
      gRows.back().ok = perAll[0] < 100;
      gRows.back().target = "ours under 100 KB";
      row("server threads idle / in flight",
          fmt("%.0f", r[0].threadsIdle) + " / " + fmt("%.0f", r[0].threadsInflight),
          fmt("%.0f", r[1].threadsIdle) + " / " + fmt("%.0f", r[1].threadsInflight), 1);
      gRows.back().ratio = "";
      gRows.back().hasTarget = true;
      // Up to two more threads than at idle are allowed; a thread per task would add about
      // gOpt.inflight of them.
      gRows.back().ok = r[0].threadsInflight <= r[0].threadsIdle + 2;
      gRows.back().target = "no thread per task";
    }
  } catch (const std::exception& e) {
    // Unwinding has already stopped the servers and hosts declared in the try block. The folder is
    // kept so that stderr.log can be read, whereas a finished run removes it below.
    die(std::string("failed: ") + e.what() + " (files in " + gWork.string() + ")");
  }

  printTable();
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf(
      "(%d stdio calls per server, %.0f s per HTTP phase; whole run %.0f s; %ld CPUs%s; load "
      "average at the end %.2f %.2f %.2f)\n",
      gOpt.calls, gOpt.seconds, secondsSince(started), ::sysconf(_SC_NPROCESSORS_ONLN),
      gOpt.pin ? ", all pinned to CPU 0" : "", load[0], load[1], load[2]);
  // With an error_code, a failed removal neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(gWork, ec);
  const bool failed =
      std::any_of(gRows.begin(), gRows.end(), [](const Row& r) { return r.hasTarget && !r.ok; });
  // 3 stands for a complete run with a missed target, 1 (from die) for a run that broke off.
  return failed ? 3 : 0;
}
