// Text helpers: UTF-8 <-> UTF-16, Go-style quoting (%q), trimming and number forms used in
// messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kmcp::text {

// Converts UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);
// Converts UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

#ifdef _WIN32
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);
#endif

// Decodes one UTF-8 code point at s[i]; returns the code point (or -1 for an invalid byte)
// and sets len to the bytes consumed (1 for an invalid byte).
int32_t decodeUtf8(std::string_view s, size_t i, size_t& len);
void appendUtf8(std::string& out, char32_t cp);

// The double-quoted, escaped form of a text, as Go's %q prints it.
std::string quote(std::string_view s);

// One argument of a Windows command line, quoted so that the child's parser
// (CommandLineToArgvW and the C runtimes) reads it back unchanged.
std::string quoteWindowsArg(std::string_view arg);

// True when a and b are equal with ASCII letters compared without regard to case; other bytes
// must match exactly (header names, JSON member names, dialogue answers).
bool equalFold(std::string_view a, std::string_view b);

// ASCII white space, as isspace sees it in the "C" locale.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// s without the characters of chars at either end; trimEnd: at its end only.
std::string_view trim(std::string_view s, std::string_view chars = kSpace);
std::string_view trimEnd(std::string_view s, std::string_view chars = kSpace);

// A duration as Go prints one: "0s", "750ns", "1.5ms", "2.05s", "1m30s", "1h0m0s"; microseconds
// as U+00B5 followed by "s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace kmcp::text
