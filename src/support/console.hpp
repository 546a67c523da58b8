// The console the program was started in: UTF-8 output while it runs, hidden typing for a
// secret answer, and a last look at a failure in a window of its own (console_windows /
// console_posix).
#pragma once

#include <cstdio>
#include <string_view>

namespace kmcp::console {

// The line shown before a console window of the program's own closes after a failure.
inline constexpr std::string_view kPressEnterLine = "\nPress Enter to close this window.";

// Writes text to f whole and flushes it (a console line, a banner).
inline void writeOut(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Windows: standard output and error in binary mode (no CRLF translation) and the console's
// output code page UTF-8 until finish() or Ctrl+C / closing the window sets back the one found.
// Standard input stays in text mode, where Ctrl+Z ends the input of the set-up dialogue.
// POSIX: nothing to do.
void prepare();

// Stdio mode: standard input in binary mode too (Windows), since MCP messages are bytes.
void binaryInput();

// Stops what is typed on standard input from being shown (Windows console mode without echo;
// POSIX termios without ECHO). False, with nothing changed, when standard input is not a console
// or terminal. showInput() sets back the mode found; so do finish() and, on POSIX, the signals
// that end the program meanwhile (the terminal must not stay silent after Ctrl+C).
bool hideInput();
void showInput();

// The last step before the process ends with `status`: sets back what prepare() and hideInput()
// changed. When the program owns its console (started by double-click: it is the console's only
// process, reading from it) and the status is not 0, it first shows kPressEnterLine and waits for
// Enter, so the window does not close before the message above can be read. In a terminal,
// under a client or with redirected input it never waits.
void finish(int status);

}  // namespace kmcp::console
