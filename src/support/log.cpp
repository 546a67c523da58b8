// Process logger and the log file's location.
#include "support/log.hpp"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "support/console.hpp"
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

// Set on the one thread whose lines are collected.
thread_local std::function<void()>* tScheduleFlush = nullptr;

State& state() {
  static State* s = new State;  // never destroyed: threads may log during exit
  return *s;
}

// Under s.mu.
void writeCollected(State& s) {
  if (s.collected.empty()) return;
  platform::writeAll(s.dest, s.collected);
  if (s.collected.capacity() > (1u << 20)) {
    s.collected = std::string();  // a huge line passed: do not keep its memory
  } else {
    s.collected.clear();
  }
}

}  // namespace

std::string formatLine(std::chrono::system_clock::time_point when, std::string_view message) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = prefix;
  out += message;
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

void line(std::string_view message) {
  const std::string text = formatLine(std::chrono::system_clock::now(), message);
  State& s = state();
  bool schedule = false;
  {
    std::lock_guard lock(s.mu);
    if (s.capture) {
      s.capture(text);
      return;
    }
    if (tScheduleFlush != nullptr) {
      schedule = s.collected.empty();
      s.collected += text;
    } else {
      writeCollected(s);
      platform::writeAll(s.dest, text);
    }
  }
  if (schedule) (*tScheduleFlush)();
}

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

void setupLogging() {
  const std::string logPath = getLogPath();
  State& s = state();
  if (Status st = platform::makeDirs(paths::dir(logPath), 0755); !st) {
    line("[MCP] Warning: Failed to create log directory: " + st.error().message);
    return;
  }
  Result<platform::AppendFile> file = platform::openAppend(logPath, 0644);
  if (!file) {
    line("[MCP] Warning: Failed to open log file: " + file.error().message);
    return;
  }
  {
    std::lock_guard lock(s.mu);
    s.dest = *file;
  }
  line("[MCP] Logging to: " + logPath);
}

void setCaptureForTesting(std::function<void(std::string_view)> sink) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.capture = std::move(sink);
}

}  // namespace kmcp::log
