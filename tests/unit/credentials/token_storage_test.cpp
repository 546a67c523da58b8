#include "credentials/token_storage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "credentials/base64.hpp"
#include "credentials/cipher.hpp"
#include "credentials/machine_id.hpp"
#include "testing/test_env.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

using namespace kmcp::credentials;
using kmcp::Result;
using kmcp::Status;
using kmcp::testing::ScopedEnv;
using kmcp::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr char kSep = kmcp::platform::kSeparator;

std::string withSep(std::string s) {
  for (char& c : s)
    if (c == '/') c = kSep;
  return s;
}

// A private profile: APPDATA points into a temp folder (set inside the process, since Wine
// replaces the variable it was started with).
class TokenFile : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv appdata{"APPDATA", (dir.path() / "appdata").string()};
  ScopedEnv userData{"USER_DATA_DIR", (dir.path() / "elsewhere").string()};
  fs::path folder() const { return dir.path() / "appdata" / "Kestrion Zirezud"; }
  fs::path file() const { return folder() / ".ngrok_token"; }

  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& content) const {
    fs::create_directories(folder());
    std::ofstream(file(), std::ios::binary) << content;
  }
  std::string loadError() const {
    Result<std::string> r = loadNgrokToken();
    return r ? "loaded " + *r : r.error().message;
  }
  size_t entriesInFolder() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
  }
};

}  // namespace

TEST(TokenPath, FollowsAppDataThenTheProfile) {
  ScopedEnv userData("USER_DATA_DIR", withSep("/data/elsewhere"));
  {
    ScopedEnv appdata("APPDATA", withSep("/r/Roaming/"));
    EXPECT_EQ(getTokenPath(), withSep("/r/Roaming/Kestrion Zirezud/.ngrok_token"));
  }
  ScopedEnv appdata("APPDATA", "");
  {
    ScopedEnv profile("USERPROFILE", withSep("/u/user"));
    EXPECT_EQ(getTokenPath(), withSep("/u/user/AppData/Roaming/Kestrion Zirezud/.ngrok_token"));
  }
  ScopedEnv profile("USERPROFILE", "");
  ScopedEnv home("HOME", "");
  EXPECT_EQ(getTokenPath(), withSep("AppData/Roaming/Kestrion Zirezud/.ngrok_token"));
}

TEST_F(TokenFile, SaveThenLoadInAFreshProfile) {
  EXPECT_EQ(getTokenPath(), file().string());
  const std::string token(49, 't');
  ASSERT_TRUE(saveNgrokToken(token));
  const std::string content = read();
  // One line of Base64 over nonce, token and tag, nothing after it.
  EXPECT_EQ(content.size(), 104u);
  EXPECT_EQ(content.back(), '=');
  EXPECT_EQ(content.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(base64Decode(content)->size(), 49u + 28u);
  EXPECT_EQ(loadNgrokToken().value(), token);

  // A later save replaces the token whole and leaves nothing else behind.
  ASSERT_TRUE(saveNgrokToken("second"));
  EXPECT_EQ(loadNgrokToken().value(), "second");
  EXPECT_EQ(entriesInFolder(), 1u);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST_F(TokenFile, EmptyTokenTouchesNothing) {
  Status s = saveNgrokToken("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "token cannot be empty");
  EXPECT_FALSE(fs::exists(dir.path() / "appdata"));
}

TEST_F(TokenFile, LoadErrors) {
  EXPECT_EQ(loadError(), "no saved token found");
  ASSERT_TRUE(saveNgrokToken("tok"));
  const std::string good = read();

  write(good + "\n");
  EXPECT_EQ(loadError(), "loaded tok");
  write(good + "\r\n");
  EXPECT_EQ(loadError(), "loaded tok");
  write(good + " ");
  EXPECT_EQ(loadError(), "failed to decode token: illegal base64 data at input byte " +
                             std::to_string(good.size()));
  write("");
  EXPECT_EQ(loadError(), "failed to decrypt token: ciphertext too short");
  // Sealed on a machine with another identity.
  write(base64Encode(encrypt("tok", sha256("another machine")).value()));
  EXPECT_EQ(loadError(), "failed to decrypt token: cipher: message authentication failed");
  // Sealed where the identity could not be read: it opens only where the identity cannot be read
  // either, and this machine reads its own.
  {
    ScopedEnv fallback(kFallbackMachineIDVariable, "shared-fallback!");
    write(base64Encode(encrypt("tok", sha256(fallbackMachineID())).value()));
  }
  EXPECT_EQ(loadError(), "failed to decrypt token: cipher: message authentication failed");
}

TEST_F(TokenFile, FolderThatCannotBeCreated) {
  std::ofstream(dir.path() / "appdata") << "a file where the folder goes";
  Status s = saveNgrokToken("tok");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("failed to create token directory: ", 0), 0u)
      << s.error().message;
}

// A save that fails while writing must leave the previous token readable.
#ifndef _WIN32
TEST_F(TokenFile, FailedWriteKeepsThePreviousToken) {
  ASSERT_TRUE(saveNgrokToken("previous"));
  // A file size limit makes the write fail even for root, which ignores permission bits.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved, tiny;
  getrlimit(RLIMIT_FSIZE, &saved);
  tiny = saved;
  tiny.rlim_cur = 10;
  setrlimit(RLIMIT_FSIZE, &tiny);
  Status s = saveNgrokToken("a-new-token-that-does-not-fit");
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("failed to write token file: write ", 0), 0u)
      << s.error().message;
  EXPECT_EQ(loadNgrokToken().value(), "previous");
  EXPECT_EQ(entriesInFolder(), 1u);
}
#else
#include <windows.h>
TEST_F(TokenFile, FailedReplaceKeepsThePreviousToken) {
  ASSERT_TRUE(saveNgrokToken("previous"));
  // An open handle that shares no deletion blocks the replacement.
  HANDLE h = CreateFileW(file().wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  Status s = saveNgrokToken("a-new-token");
  CloseHandle(h);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message.rfind("failed to write token file: rename ", 0), 0u)
      << s.error().message;
  EXPECT_EQ(loadNgrokToken().value(), "previous");
  EXPECT_EQ(entriesInFolder(), 1u);
}
#endif
