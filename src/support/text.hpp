// Text helpers: UTF-8 <-> UTF-16, Go-style quoting (%q) and number forms used in messages.
#pragma once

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

}  // namespace kmcp::text
