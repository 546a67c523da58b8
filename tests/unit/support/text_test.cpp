#include "support/text.hpp"

#include <gtest/gtest.h>

using kmcp::text::quote;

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
  EXPECT_EQ(u.size(), 8u + 1 + 1 + 2);
  EXPECT_EQ(kmcp::text::utf16ToUtf8(u), s);
  EXPECT_EQ(kmcp::text::utf8ToUtf16("\xff"), std::u16string(1, u'\xFFFD'));
  EXPECT_EQ(kmcp::text::utf16ToUtf8(std::u16string(1, static_cast<char16_t>(0xD800))),
            "\xef\xbf\xbd");
}

TEST(Text, WindowsArgumentQuoting) {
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
