#include "support/log.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/platform.hpp"
#include "testing/test_env.hpp"

using kmcp::testing::ScopedEnv;

TEST(Log, LineFormat) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900, tm.tm_mon = 2, tm.tm_mday = 9, tm.tm_hour = 14, tm.tm_min = 5,
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(999);
  EXPECT_EQ(kmcp::log::formatLine(when, "[MCP] hello"), "2025/03/09 14:05:07 [MCP] hello\n");
  EXPECT_EQ(kmcp::log::formatLine(when, "ends\n"), "2025/03/09 14:05:07 ends\n");
}

// A line made of pieces, or appended by a writer, is the line of the joined message, with one
// line feed at its end.
TEST(Log, PiecesAndWritersMakeWholeLines) {
  std::vector<std::string> lines;
  kmcp::log::setCaptureForTesting([&](std::string_view l) { lines.emplace_back(l); });
  kmcp::log::line({"[UDS] Task completed: ", "t-1", ", status: ", "ok"});
  kmcp::log::lineWith([](std::string& out) { out += "[MCP] ends\n"; });
  kmcp::log::lineWith([](std::string&) {});
  kmcp::log::setCaptureForTesting(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(20), "[UDS] Task completed: t-1, status: ok\n");
  EXPECT_EQ(lines[1].substr(20), "[MCP] ends\n");
  EXPECT_EQ(lines[2].substr(20), "\n");
}

TEST(Log, PathFromEnvironment) {
  const char sep = kmcp::platform::kSeparator;
  auto p = [&](std::string s) {
    for (char& c : s)
      if (c == '|') c = sep;
    return s;
  };
  struct Case {
    const char* userData;
    const char* appData;
    const char* profile;
    std::string want;
  };
  const Case cases[] = {
      {"D:|data", nullptr, nullptr, p("D:|data|Logs|mcp.log")},
      {"D:|data|", nullptr, nullptr, p("D:|data|Logs|mcp.log")},
      {"", "C:|Users|user|AppData|Roaming", nullptr,
       p("C:|Users|user|AppData|Roaming|Kestrion Zirezud|Logs|mcp.log")},
      {nullptr, nullptr, "C:|Users|user",
       p("C:|Users|user|AppData|Roaming|Kestrion Zirezud|Logs|mcp.log")},
      {nullptr, "", "", p("AppData|Roaming|Kestrion Zirezud|Logs|mcp.log")},
  };
  for (const Case& c : cases) {
    auto conv = [&](const char* v) { return v ? std::optional<std::string>(p(v)) : std::nullopt; };
    ScopedEnv userData("USER_DATA_DIR", conv(c.userData));
    ScopedEnv appData("APPDATA", conv(c.appData));
    ScopedEnv profile("USERPROFILE", c.profile ? p(c.profile) : "");
    ScopedEnv home("HOME", "");
    EXPECT_EQ(kmcp::log::getLogPath(), c.want);
  }
}
