/*
 * Checks how a machine's identity is read, cleaned and hashed into a key, and what takes its place
 * when it cannot be read. The first tests call the parser, the fallback setting and the file
 * lookup directly; the platform sections then run getWindowsMachineID() on the real system, on
 * Windows also against a fake reg.exe reached through PATH. Environment variables belong to the
 * whole process, so changes go through ScopedEnv, which puts the old value back when its block
 * ends.
 */
#include "credentials/machine_id.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "credentials/cipher.hpp"
#include "testing/test_env.hpp"

using namespace kmcp::credentials;
using kmcp::Result;
using kmcp::Status;
using kmcp::testing::ScopedCurrentPath;
using kmcp::testing::ScopedEnv;
using kmcp::testing::TempDir;

// Fields are counted over the whole output, not per line: the second case has a, b, c and d on
// separate lines and yields "d", while two fields yield nothing.
TEST(MachineId, RegOutputTakesTheLastOfAtLeastThreeFields) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    "
       "1b4e28ba-2fa1-11d2-883f-0016d3cca427\r\n\r\n",
       "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"a b\tc\n\n  d \v\f", "d"},
      {"a b c", "c"},
      {"a b", std::nullopt},
      {"  \r\n\t ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [out, want] : cases) EXPECT_EQ(parseRegOutput(out), want) << out;
}

TEST(MachineId, FallbackIsASettingWithABuiltInDefault) {
  {
    ScopedEnv unset(kFallbackMachineIDVariable, std::nullopt);
    EXPECT_EQ(fallbackMachineID(), "kestrion-zirezud");
    EXPECT_EQ(std::string(kDefaultFallbackMachineID).size(), 16u);
  }
  {
    // Set but empty must give the same default as unset.
    ScopedEnv empty(kFallbackMachineIDVariable, "");
    EXPECT_EQ(fallbackMachineID(), kDefaultFallbackMachineID);
  }
  ScopedEnv set(kFallbackMachineIDVariable, "site-secret-0123");
  EXPECT_EQ(fallbackMachineID(), "site-secret-0123");
}

TEST(MachineId, IdentityFilesAreTrimmedAndTriedInOrder) {
  TempDir dir;
  const std::string blank = (dir.path() / "blank").string();
  const std::string good = (dir.path() / "good").string();
  const std::string missing = (dir.path() / "missing").string();
  std::ofstream(blank) << " \n\t";
  std::ofstream(good) << "  0123abcd\n";
  // A value unlike the built-in default shows below that the setting itself was used.
  ScopedEnv fallback(kFallbackMachineIDVariable, "fallback-for-test");
  EXPECT_EQ(identityFromFiles({missing.c_str(), blank.c_str(), good.c_str()}), "0123abcd");
  EXPECT_EQ(identityFromFiles({missing.c_str(), blank.c_str()}), "fallback-for-test");
}

TEST(MachineId, KeyIsTheDigestOfTheIdentity) {
  const std::string key = GetMachineID();
  // 32 raw bytes of SHA-256, not 64 hex digits.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key, sha256(getWindowsMachineID()));
}

#ifdef _WIN32
#include <windows.h>

#include "support/text.hpp"

namespace {

std::string registryGuid() {
  wchar_t buf[128];
  // RegGetValueW takes the size in bytes, not in characters, and ends the string with a null,
  // which narrow(buf) needs.
  DWORD size = sizeof buf;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buf, &size) != ERROR_SUCCESS)
    return "";
  return kmcp::text::narrow(buf);
}

std::string systemDir() {
  wchar_t buf[MAX_PATH];
  // The count leaves out the terminating null, so it is the view's length.
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  return kmcp::text::narrow(std::wstring_view(buf, n));
}

// A folder holding the fake registry tool under the name reg.exe.
struct PlantedReg {
  TempDir dir;
  PlantedReg() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const std::filesystem::path fake = std::filesystem::path(self).parent_path() / "fake_reg.exe";
    // copy_file throws when fake_reg.exe is not beside the test program.
    std::filesystem::copy_file(fake, dir.path() / "reg.exe");
  }
};

}  // namespace

TEST(MachineIdWindows, ReadsTheMachineGuidThroughReg) {
  const std::string guid = registryGuid();
  ASSERT_EQ(guid.size(), 36u);
  EXPECT_EQ(getWindowsMachineID(), guid);
}

TEST(MachineIdWindows, RegComesFromPathWithItsFourArguments) {
  PlantedReg planted;
  // No argument contains a blank, so the joined text comes back as one last field.
  ScopedEnv path("PATH", planted.dir.str());
  EXPECT_EQ(getWindowsMachineID(),
            "query|HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography|/v|MachineGuid");
  // The fake still prints a well-formed value here, so only its exit code can cause the fallback.
  ScopedEnv failing("FAKE_REG_EXIT", "1");
  ScopedEnv fallback(kFallbackMachineIDVariable, "fallback-for-test");
  EXPECT_EQ(getWindowsMachineID(), "fallback-for-test");
}

TEST(MachineIdWindows, PlantedRegInTheCurrentFolderNeverRuns) {
  PlantedReg planted;
  ScopedCurrentPath cwd;
  std::filesystem::current_path(planted.dir.path());
  ScopedEnv fallback(kFallbackMachineIDVariable, "fallback-for-test");
  {
    // Running the planted tool would return the query text instead of the GUID.
    ScopedEnv path("PATH", ".;reg-folder-relative;" + systemDir());
    EXPECT_EQ(getWindowsMachineID(), registryGuid());
  }
  {
    ScopedEnv path("PATH", ".;" + planted.dir.path().filename().string());
    EXPECT_EQ(getWindowsMachineID(), "fallback-for-test");
  }
  {
    ScopedEnv path("PATH", std::nullopt);
    EXPECT_EQ(getWindowsMachineID(), "fallback-for-test");
    EXPECT_EQ(GetMachineID(), sha256("fallback-for-test"));
  }
}
#else
TEST(MachineIdLinux, ReadsTheMachineIdFile) {
  std::ifstream f("/etc/machine-id");
  std::string id;
  // Reading one word drops the trailing newline, as trimming does.
  if (!(f >> id)) GTEST_SKIP() << "no /etc/machine-id here";
  EXPECT_EQ(getWindowsMachineID(), id);
}
#endif
