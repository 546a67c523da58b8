// Session identifiers: their alphabet, length and uniqueness.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mcp/session_id.hpp"

namespace kmcp::mcp {
namespace {

// All 1000 calls pass the same argument, and insert reports false for an identifier already in the
// set, so one repeat among them is enough to fail.
TEST(SessionId, TwentySixCharactersOfTheBase32AlphabetAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = newSessionId("[T]");
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace kmcp::mcp
