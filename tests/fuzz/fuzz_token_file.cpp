// The saved tunnel token file: whatever bytes the file holds, loading fails cleanly or gives a
// token. The first input byte picks what the rest is:
//   0: the file's bytes as they are;
//   1: sealed bytes, written Base64-encoded (reaches the cipher with any nonce, body and tag);
//   2: a token, saved and loaded again (must come back unchanged).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "credentials/base64.hpp"
#include "credentials/machine_id.hpp"
#include "credentials/token_storage.hpp"
#include "fuzz_support.hpp"

using namespace kmcp;

namespace {

std::filesystem::path gDir;

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A private roaming folder for this process: the token file lives below APPDATA.
  gDir = std::filesystem::temp_directory_path() / ("kmcp-fuzz-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(gDir / "Kestrion Zirezud");
  setenv("APPDATA", gDir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)credentials::parseRegOutput(rest);
  const std::string path = credentials::getTokenPath();
  switch (data[0] % 3) {
    case 0:
      writeFile(path, rest);
      break;
    case 1:
      writeFile(path, credentials::base64Encode(rest));
      break;
    case 2: {
      Status saved = credentials::saveNgrokToken(std::string(rest));
      KMCP_FUZZ_CHECK(saved.ok() == !rest.empty(), saved.ok() ? "" : saved.error().message);
      if (saved) {
        Result<std::string> loaded = credentials::loadNgrokToken();
        KMCP_FUZZ_CHECK(loaded.ok() && *loaded == rest,
                        loaded.ok() ? *loaded : loaded.error().message);
      }
      return 0;
    }
  }
  Result<std::string> loaded = credentials::loadNgrokToken();
  if (!loaded) KMCP_FUZZ_CHECK(!loaded.error().message.empty(), rest);
  return 0;
}
