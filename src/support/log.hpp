// The process logger: whole lines with a local date-time prefix, written under one lock (one
// write per line, or per batch on an event loop thread that collects them).
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kmcp::log {

// Writes "YYYY/MM/DD hh:mm:ss <message>\n" (no extra line feed when the message ends with one).
void line(std::string_view message);

// The same for a message made of pieces, appended one after the other straight where the line
// goes: a long piece (a script's whole argument or result) is copied once, not again for each
// concatenation on its way.
void line(std::initializer_list<std::string_view> pieces);

// The same for a message that `write` appends to `out` (it must not log itself); for a long
// text form made while it is written.
void lineWith(const std::function<void(std::string& out)>& write);

// A line's text after the application's tag ("[X] text"), or the text alone for an empty tag:
// the generic layers are handed their tag and write none of their own.
std::string tagged(std::string_view tag, std::string_view text);

// Writes the line, then ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// Formats one line as the logger writes it; the time is taken as local time.
std::string formatLine(std::chrono::system_clock::time_point when, std::string_view message);

// Points the logger at the log file (Windows: shared read/write, appending). Never fails:
// failures log a warning to standard error and leave the logger there. Its lines start with
// `logTag`.
void setupLogging(std::string_view logTag);

// The full path of the log file, from USER_DATA_DIR, APPDATA or the user profile.
std::string getLogPath();

// Lines logged on the calling thread from now on are collected and written together by flush();
// `scheduleFlush` is called (on this thread) when the first line of a new batch is collected
// and must arrange for flush() to run within a short bounded time, e.g. by a timer of the
// thread's event loop (async::LogCollection). Lines of other threads are written at once (after
// the collected ones). nullptr ends this; flush() then writes what is left.
void collectOnThisThread(std::function<void()> scheduleFlush);

// Writes the collected lines (one write). A transport calls it before an answer leaves, so the
// lines of the call it answers are in the log by the time the answer arrives.
void flush();

// Tests: receive every line instead of the current destination (pass nullptr to stop).
void setCaptureForTesting(std::function<void(std::string_view line)> sink);

}  // namespace kmcp::log
