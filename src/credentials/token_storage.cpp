// Saving and loading the sealed tunnel authtoken.
#include "credentials/token_storage.hpp"

#include "credentials/base64.hpp"
#include "credentials/cipher.hpp"
#include "credentials/file_io.hpp"
#include "credentials/machine_id.hpp"
#include "support/paths.hpp"
#include "support/platform.hpp"

namespace kmcp::credentials {
namespace {
// A token file is about a hundred bytes; anything far larger is not one.
constexpr size_t kMaxFileSize = 1 << 20;
}  // namespace

std::string getTokenPath() {
  std::string base = platform::getEnvNonEmpty("APPDATA");
  if (base.empty()) base = paths::join({platform::userProfileDir(), "AppData", "Roaming"});
  return paths::join({base, "Kestrion Zirezud", ".ngrok_token"});
}

// Seals, then encodes, then writes, so a failure to seal returns before the disk is touched.
// loadNgrokToken takes the same steps backwards: a change of key or encoding here needs its
// counterpart there, and files saved earlier would no longer load.
Status saveNgrokToken(const std::string& token) {
  if (token.empty()) return Error{"token cannot be empty"};
  const std::string key = GetMachineID();
  Result<std::string> sealed = encrypt(token, key);
  if (!sealed) return Error{"failed to encrypt token: " + sealed.error().message};
  const std::string encoded = base64Encode(*sealed);
  const std::string path = getTokenPath();
  // The file is written into this folder, so the folder must exist first.
  if (Status s = platform::makeDirs(paths::dir(path), 0700); !s)
    return Error{"failed to create token directory: " + s.error().message};
  if (Status s = fileio::replaceAtomically(path, encoded, 0600); !s)
    return Error{"failed to write token file: " + s.error().message};
  return {};
}

Result<std::string> loadNgrokToken() {
  const std::string path = getTokenPath();
  // Tested first so that a token never saved gives its own message rather than a read error.
  if (fileio::isMissing(path)) return Error{"no saved token found"};
  Result<std::string> content = fileio::readAll(path, kMaxFileSize);
  if (!content) return Error{"failed to read token file: " + content.error().message};
  Result<std::string> sealed = base64Decode(*content);
  if (!sealed) return Error{"failed to decode token: " + sealed.error().message};
  // The key is derived afresh, not stored: if the identity text differs from the one at saving
  // time, for example because one of the two reads fell back, this key is not the one that sealed
  // the token.
  Result<std::string> token = decrypt(*sealed, GetMachineID());
  if (!token) return Error{"failed to decrypt token: " + token.error().message};
  return std::move(*token);
}

}  // namespace kmcp::credentials
