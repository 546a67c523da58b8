// Process logger and the log file's location.
#include "support/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "support/console.hpp"
#include "support/file.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"

namespace kmcp::log {
namespace {

struct State {
  std::mutex mu;
  platform::AppendFile dest = platform::standardError();
  std::function<void(std::string_view)> capture;
  std::string collected;  // lines of the collecting thread not yet written
};

// Collected lines past this many bytes are written at once.
constexpr size_t kLargeBatch = 64 * 1024;

// Set on the one thread whose lines are collected.
thread_local std::function<void()>* tScheduleFlush = nullptr;

State& state() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

// Under s.mu.
void writeCollected(State& s) {
  if (s.collected.empty()) return;
  file::writeAll(s.dest.handle, s.collected);
  if (s.collected.capacity() > (1u << 20)) {
    std::string().swap(
        s.collected);  // a huge line passed: its memory goes (assigning would keep it)
  } else {
    s.collected.clear();
  }
}

}  // namespace

namespace {

// "YYYY/MM/DD hh:mm:ss " of local time, formatted once per second of this thread's lines.
struct PrefixCache {
  std::time_t second = -1;
  char text[32] = {};
  size_t size = 0;
};
thread_local PrefixCache tPrefix;

std::string_view prefixFor(std::chrono::system_clock::time_point when, PrefixCache& cache) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != cache.second) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    const int n = std::snprintf(cache.text, sizeof cache.text, "%04d/%02d/%02d %02d:%02d:%02d ",
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    cache.size = n > 0 ? std::min(static_cast<size_t>(n), sizeof cache.text - 1) : 0;
    cache.second = t;
  }
  return {cache.text, cache.size};
}

// Appends one whole line whose message `write` appends.
template <class Write>
void appendLine(std::string& out, std::string_view prefix, Write&& write) {
  out += prefix;
  const size_t start = out.size();
  write(out);
  if (out.size() == start || out.back() != '\n') out.push_back('\n');
}

// Logs one line whose message `write` appends: into the collected batch on the collecting
// thread, else written at once (after whatever was collected).
template <class Write>
void emit(Write&& write) {
  const std::string_view prefix = prefixFor(std::chrono::system_clock::now(), tPrefix);
  State& s = state();
  bool schedule = false;
  {
    std::lock_guard lock(s.mu);
    if (s.capture) {
      std::string text;
      appendLine(text, prefix, write);
      s.capture(text);
      return;
    }
    if (tScheduleFlush != nullptr) {
      schedule = s.collected.empty();
      appendLine(s.collected, prefix, write);
      // A large batch saves nothing by waiting for the answer, and would hold a large message's
      // line in memory beside the message itself.
      if (s.collected.size() > kLargeBatch) writeCollected(s);
    } else {
      writeCollected(s);
      std::string text;
      appendLine(text, prefix, write);
      file::writeAll(s.dest.handle, text);
    }
  }
  if (schedule) (*tScheduleFlush)();
}

}  // namespace

std::string formatLine(std::chrono::system_clock::time_point when, std::string_view message) {
  PrefixCache cache;
  std::string out;
  appendLine(out, prefixFor(when, cache), [message](std::string& o) { o += message; });
  return out;
}

void line(std::string_view message) {
  emit([message](std::string& out) { out += message; });
}

void line(std::initializer_list<std::string_view> pieces) {
  emit([pieces](std::string& out) {
    size_t total = 0;
    for (std::string_view p : pieces) total += p.size();
    out.reserve(out.size() + total + 1);
    for (std::string_view p : pieces) out += p;
  });
}

void lineWith(const std::function<void(std::string& out)>& write) { emit(write); }

void flush() {
  State& s = state();
  std::lock_guard lock(s.mu);
  writeCollected(s);
}

void collectOnThisThread(std::function<void()> scheduleFlush) {
  static thread_local std::function<void()> held;
  held = std::move(scheduleFlush);
  tScheduleFlush = held ? &held : nullptr;
  if (!held) flush();
}

std::string tagged(std::string_view tag, std::string_view text) {
  std::string out;
  out.reserve(tag.size() + 1 + text.size());
  if (!tag.empty()) out.append(tag).push_back(' ');
  out.append(text);
  return out;
}

void fatal(std::string_view message) {
  tScheduleFlush = nullptr;  // written at once, after whatever was collected
  line(message);
  console::finish(1);
  std::_Exit(1);
}

std::string getLogPath() {
  std::string dataDir = platform::getEnvNonEmpty("USER_DATA_DIR");
  if (dataDir.empty()) {
    std::string base = platform::getEnvNonEmpty("APPDATA");
    if (base.empty()) base = paths::join({platform::userProfileDir(), "AppData", "Roaming"});
    dataDir = paths::join({base, "Kestrion Zirezud"});
  }
  return paths::join({dataDir, "Logs", "mcp.log"});
}

void setupLogging(std::string_view logTag) {
  const std::string logPath = getLogPath();
  State& s = state();
  // The log keeps every call's arguments and results: only its user may read it (POSIX; the
  // per-user folder keeps it private on Windows). Folders and a file that exist keep their modes.
  if (Status st = platform::makeDirs(paths::dir(logPath), 0700); !st) {
    line(tagged(logTag, "Warning: Failed to create log directory: " + st.error().message));
    return;
  }
  Result<platform::AppendFile> file = platform::openAppend(logPath, 0600);
  if (!file) {
    line(tagged(logTag, "Warning: Failed to open log file: " + file.error().message));
    return;
  }
  {
    std::lock_guard lock(s.mu);
    s.dest = *file;
  }
  line(tagged(logTag, "Logging to: " + logPath));
}

void setCaptureForTesting(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.capture = std::move(sink);
}

}  // namespace kmcp::log
