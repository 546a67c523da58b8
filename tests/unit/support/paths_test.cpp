#include "support/paths.hpp"

#include <gtest/gtest.h>

using kmcp::paths::clean;
using kmcp::paths::join;

TEST(Paths, CleanWindows) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"D:\\data\\", "D:\\data"},
      {"D:\\data\\\\Logs", "D:\\data\\Logs"},
      {"C:/Users/u/./x", "C:\\Users\\u\\x"},
      {"C:\\a\\..\\..\\b", "C:\\b"},
      {"\\..\\x", "\\x"},
      {"a\\..\\..\\b", "..\\b"},
      {"..\\..\\a", "..\\..\\a"},
      {"\\\\host\\share\\x\\..", "\\\\host\\share\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean(c.in, '\\'), c.out) << c.in;
}

TEST(Paths, CleanPosix) {
  EXPECT_EQ(clean("/a//b/./c/..", '/'), "/a/b");
  EXPECT_EQ(clean("/../x", '/'), "/x");
  EXPECT_EQ(clean("a\\b", '/'), "a\\b");  // a backslash is an ordinary character there
}

TEST(Paths, JoinSkipsEmptyParts) {
  EXPECT_EQ(join({"", "AppData", "Roaming"}, '\\'), "AppData\\Roaming");
  EXPECT_EQ(join({"C:\\Users\\user", "AppData", "Roaming"}, '\\'),
            "C:\\Users\\user\\AppData\\Roaming");
  EXPECT_EQ(join({"C:\\bin\\", "..", "..", "kestrion.exe"}, '\\'), "C:\\kestrion.exe");
  EXPECT_EQ(join({"", ""}, '\\'), "");
  EXPECT_EQ(join({"/home/u", "x"}, '/'), "/home/u/x");
}

TEST(Paths, Dir) {
  EXPECT_EQ(kmcp::paths::dir("C:\\a\\b\\mcp.log", '\\'), "C:\\a\\b");
  EXPECT_EQ(kmcp::paths::dir("mcp.log", '\\'), ".");
  EXPECT_EQ(kmcp::paths::dir("/tmp/x", '/'), "/tmp");
}
