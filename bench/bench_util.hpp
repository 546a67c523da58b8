// Small helpers of the benchmark programs: clocks, frames, percentiles, child processes and
// their /proc figures (Linux only).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Gives the benchmark driver its low-level tools: it starts and stops child processes, reads their
// CPU time and memory from /proc, and does blocking I/O with them over pipes or Unix sockets. A
// Child from spawn owns its pipe ends and should end in stop, while a Reader only borrows its
// descriptor and never closes it. frame and readFrame are the two halves of one wire format. The
// I/O helpers report failure as false or -1, whereas spawn ends the program through die.
extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Exits with status 1, apart from the 3 that kmcp_bench returns for a missed target. std::exit
// unwinds no stack, so destructors of local objects do not run.
[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// The value at fraction q (0..1) of the sorted samples.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is cut to a whole number and held inside the vector: 10 samples at 0.5 give index 5,
  // the sixth smallest, and q = 1 gives the last sample.
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// A frame of the host pipe: 4-byte big-endian length, then the body.
inline std::string frame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  // A body of 300 bytes gets the header 00 00 01 2C; each cast keeps just the low eight bits of
  // the shifted length.
  std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n)};
  return f + body;
}

inline bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads from a descriptor with a buffer; lines or exact byte counts, each with a deadline.
class Reader {
 public:
  explicit Reader(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    buf_.clear();
    pos_ = 0;
  }
  // One line without its '\n'; false at end of input or after timeoutMs.
  bool line(std::string& out, int timeoutMs = 30000) {
    // timeoutMs bounds each wait for more input and starts afresh with every fill, so a line that
    // trickles in may take longer in all.
    for (;;) {
      const size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        out.assign(buf_, pos_, nl - pos_);
        pos_ = nl + 1;
        compact();
        return true;
      }
      if (!fill(timeoutMs)) return false;
    }
  }
  bool exact(std::string& out, size_t n, int timeoutMs = 30000) {
    while (buf_.size() - pos_ < n) {
      if (!fill(timeoutMs)) return false;
    }
    out.assign(buf_, pos_, n);
    pos_ += n;
    compact();
    return true;
  }

 private:
  void compact() {
    // Consumed bytes are dropped when nothing is left unread or when more than 1 MiB of them has
    // gathered, so a buffer full of short lines is not shifted down once per line.
    if (pos_ > (1u << 20) || pos_ == buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0) return false;
    char tmp[256 * 1024];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

// Reads one host frame's body.
inline bool readFrame(Reader& r, std::string& body, int timeoutMs = 30000) {
  std::string h;
  if (!r.exact(h, 4, timeoutMs)) return false;
  const uint32_t n = (uint32_t{static_cast<unsigned char>(h[0])} << 24) |
                     (uint32_t{static_cast<unsigned char>(h[1])} << 16) |
                     (uint32_t{static_cast<unsigned char>(h[2])} << 8) |
                     uint32_t{static_cast<unsigned char>(h[3])};
  return r.exact(body, n, timeoutMs);
}

inline int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed addr supplies, since the
  // memcpy copies none.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- child processes ----

using Env = std::map<std::string, std::string>;

inline Env currentEnv() {
  Env e;
  for (char** p = environ; *p; ++p) {
    const std::string kv = *p;
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return e;
}

struct Child {
  pid_t pid = -1;
  int in = -1;   // its standard input, when piped
  int out = -1;  // its standard output, when piped
};

// Starts argv with env; with pipes, its standard input and output are ours to use. Standard
// error goes to errPath (or /dev/null).
inline Child spawn(const std::vector<std::string>& argv, const Env& env, bool pipes,
                   const std::string& errPath = "/dev/null") {
  int inPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    // O_CLOEXEC keeps the original descriptors out of the child, while the dup2 copies at 0 and 1
    // lose that flag. A child holding the write end of its own input would never see that input
    // end.
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> ev;
  // Pointers are taken only once envText has stopped growing, as a reallocation would move the
  // strings they point into.
  for (auto& s : envText) ev.push_back(s.data());
  ev.push_back(nullptr);
  Child c;
  const int rc = ::posix_spawn(&c.pid, av[0], &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  // The parent gives up the child's ends. If it kept the write end of the output pipe, reads from
  // c.out would not reach end of input when the child exits.
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    c.in = inPipe[1];
    c.out = outPipe[0];
  }
  return c;
}

inline void stop(Child& c) {
  if (c.in >= 0) ::close(c.in);
  if (c.pid > 0) {
    ::kill(c.pid, SIGTERM);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
  }
  if (c.out >= 0) ::close(c.out);
  // The reset makes a second stop of the same Child do nothing, so a pid or descriptor reused by
  // then is not hit.
  c = Child{};
}

struct ProcFigures {
  double cpuSeconds = 0;  // user + system
  long rssKb = 0;
  long hwmKb = 0;  // peak resident set
  long threads = 0;
};

inline ProcFigures figures(pid_t pid) {
  ProcFigures f;
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last ')'.
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      // After the name: state(3) ... utime is field 14, stime 15.
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        // Both fields are clock ticks: at 100 ticks a second, 250 ticks add 2.5 s and anything
        // under 10 ms is lost.
        if (i == 14 || i == 15)
          f.cpuSeconds += std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
      }
    }
  }
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // The file is read word by word, so units and unwanted lines pass as keys that match nothing. A
  // process that is gone leaves its figures at 0.
  while (st >> key) {
    long v = 0;
    if (key == "VmRSS:" && st >> v) f.rssKb = v;
    else if (key == "VmHWM:" && st >> v) f.hwmKb = v;
    else if (key == "Threads:" && st >> v) f.threads = v;
  }
  return f;
}

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace bench
