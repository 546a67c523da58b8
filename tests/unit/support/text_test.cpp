/*
 * Checks the text helpers against tables of inputs and expected outputs: quoting for display and
 * for Windows command lines, UTF-8 to UTF-16 and back, durations, case folding and trimming. The
 * tests share no state and can run in any order. Non-ASCII text is written as byte escapes, so the
 * expected values do not depend on how the compiler reads the source file.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

using kmcp::text::quote;
using namespace std::chrono_literals;

TEST(Text, QuoteLikeGo) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\x01\x7f", "\"\\n\\t\\r\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf0\x9f\x9a\x80", "\"\xf0\x9f\x9a\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

TEST(Text, Utf16RoundTrip) {
  const std::string s = "Zirezud \xc3\xa9\xe2\x9c\x93\xf0\x9f\x9a\x80";
  const std::u16string u = kmcp::text::utf8ToUtf16(s);
  // Eight ASCII units, one each for the two- and three-byte characters, and a surrogate pair for
  // the four-byte one: 12 units.
  EXPECT_EQ(u.size(), 8u + 1 + 1 + 2);
  EXPECT_EQ(kmcp::text::utf16ToUtf8(u), s);
  // Malformed input is replaced, not refused, so it does not round-trip: a stray byte or a lone
  // surrogate becomes U+FFFD.
  EXPECT_EQ(kmcp::text::utf8ToUtf16("\xff"), std::u16string(1, u'\xFFFD'));
  EXPECT_EQ(kmcp::text::utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800))),
            "\xef\xbf\xbd");
}

TEST(Text, WindowsArgumentQuoting) {
  // Backslashes are doubled only where a quote follows, the closing one included. Two backslashes
  // before a quote thus become five: four for the pair and one to escape the quote. An empty
  // argument needs quotes or it would vanish from the command line.
  const std::pair<std::string, std::string> cases[] = {
      {"query", "query"},
      {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"},
      {"", "\"\""},
      {"C:\\Program Files\\x.exe", "\"C:\\Program Files\\x.exe\""},
      {"a\"b", "\"a\\\"b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(kmcp::text::quoteWindowsArg(arg), want) << arg;
}

TEST(Text, FormatsDurationsAsGoDoes) {
  // Below a second one unit is used; from a minute up, zero seconds are still written. The minimum
  // has no positive counterpart in 64 bits, so plain negation would overflow.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0s"},         {1ns, "1ns"},
      {999ns, "999ns"},   {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},  {50ms, "50ms"},
      {300ms, "300ms"},   {1s, "1s"},
      {2s, "2s"},         {1500ms, "1.5s"},
      {2050ms, "2.05s"},  {60s, "1m0s"},
      {90s, "1m30s"},     {3600s, "1h0m0s"},
      {3723s, "1h2m3s"},  {-1500ms, "-1.5s"},
      {-300ms, "-300ms"}, {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(kmcp::text::formatDuration(d), want) << d.count();
}

TEST(Text, EqualFoldComparesAsciiLettersWithoutCase) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Mcp-Session-Id", "mcp-session-id", true},
      {"scriptName", "SCRIPTNAME", true},
      {"Yes", "yes", true},
      {"", "", true},
      {"y", "yes", false},
      {"a-b", "a_b", false},
      // '@' and '`' sit next to the letters; only A-Z fold.
      {"@", "`", false},
      {"[", "{", false},
      // Bytes outside ASCII compare exactly.
      {"\xC3\x89", "\xC3\xA9", false},
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
  };
  for (const auto& [a, b, want] : cases) {
    EXPECT_EQ(kmcp::text::equalFold(a, b), want) << a << " / " << b;
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(kmcp::text::equalFold(b, a), want) << b << " / " << a;
  }
}

TEST(Text, TrimRemovesTheGivenCharactersAtTheEndsOnly) {
  // The views holding NUL bytes are given a length, since a plain literal would end at the first
  // one.
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] =
      {
          // text, characters, trim, trimEnd
          {" \t\r\n\v\fid 1\n", kmcp::text::kSpace, "id 1", " \t\r\n\v\fid 1"},
          {" \t \n", kmcp::text::kSpace, "", ""},
          {"", kmcp::text::kSpace, "", ""},
          {"\tBearer\n ", " \t", "Bearer\n", "\tBearer\n"},
          {std::string_view("\0x\0", 3), kmcp::text::kSpace, std::string_view("\0x\0", 3),
           std::string_view("\0x\0", 3)},
      };
  for (const auto& [s, chars, both, end] : cases) {
    EXPECT_EQ(kmcp::text::trim(s, chars), both) << kmcp::text::quote(s);
    EXPECT_EQ(kmcp::text::trimEnd(s, chars), end) << kmcp::text::quote(s);
  }
}
