// The process logger: whole lines with a local date-time prefix, one write each, under one lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace kmcp::log {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (no extra line feed when the message ends with one).
void line(std::string_view message);

// Writes the line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// Formats one line as the logger writes it; the time is taken as local time.
std::string formatLine(std::chrono::system_clock::time_point when, std::string_view message);

// Points the logger at the log file (Windows: shared read/write, appending). Never fails:
// failures log a warning to standard error and leave the logger there.
void setupLogging();

// The full path of the log file, from USER_DATA_DIR, APPDATA or the user profile.
std::string getLogPath();

// Tests: receive every line instead of the current destination (pass nullptr to stop).
void setCaptureForTesting(std::function<void(std::string_view line)> sink);

}  // namespace kmcp::log
