// Windows console: UTF-8 output code page for the run, echo off for a secret, Enter before a
// window of the program's own closes after a failure.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cwchar>

#include "support/console.hpp"
#include "support/text.hpp"

namespace kmcp::console {
namespace {

// The output code page found at start; 0 when it was left alone. The console belongs to the
// window the program was started in: a terminal keeps it after the program ends.
std::atomic<UINT> gFoundCodePage{0};
// The input mode found by hideInput while the echo is off; kNotHidden otherwise.
constexpr DWORD kNotHidden = ~DWORD{0};
std::atomic<DWORD> gFoundInputMode{kNotHidden};

HANDLE input() { return GetStdHandle(STD_INPUT_HANDLE); }

void restore() {
  if (const DWORD mode = gFoundInputMode.exchange(kNotHidden); mode != kNotHidden)
    SetConsoleMode(input(), mode);
  if (const UINT cp = gFoundCodePage.exchange(0); cp != 0) SetConsoleOutputCP(cp);
}

// Ctrl+C, Ctrl+Break and closing the window end the process by the default handler, which runs
// after this one: set the console back first.
BOOL WINAPI onConsoleEvent(DWORD) {
  restore();
  return FALSE;
}

void watchConsoleEvents() {
  static const bool installed = SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  (void)installed;
}

bool ownsConsole() {
  DWORD mode = 0;
  if (!GetConsoleMode(input(), &mode)) return false;
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1;
}

void waitForEnter() {
  const HANDLE in = input();
  SetConsoleMode(in, ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
  // Keys pressed before the message was shown must not close the window unread.
  FlushConsoleInputBuffer(in);
  const HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  const std::wstring line = text::widen(kPressEnterLine);
  DWORD written = 0;
  WriteConsoleW(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(out);
  wchar_t buffer[256];
  DWORD got = 0;
  while (ReadConsoleW(in, buffer, 256, &got, nullptr) && got > 0) {
    if (std::wmemchr(buffer, L'\n', got) || std::wmemchr(buffer, L'\r', got)) break;
  }
}

}  // namespace

void prepare() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const UINT found = GetConsoleOutputCP();
  if (found != 0 && found != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    gFoundCodePage = found;
    watchConsoleEvents();
  }
}

void binaryInput() { _setmode(_fileno(stdin), _O_BINARY); }

bool hideInput() {
  DWORD mode = 0;
  if (!GetConsoleMode(input(), &mode)) return false;
  gFoundInputMode = mode;
  watchConsoleEvents();
  if (SetConsoleMode(input(), mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) return true;
  gFoundInputMode = kNotHidden;
  return false;
}

void showInput() {
  if (const DWORD mode = gFoundInputMode.exchange(kNotHidden); mode != kNotHidden)
    SetConsoleMode(input(), mode);
}

void finish(int status) {
  showInput();
  if (status != 0 && ownsConsole()) {
    std::fflush(stdout);
    std::fflush(stderr);
    waitForEnter();
  }
  restore();
}

}  // namespace kmcp::console
