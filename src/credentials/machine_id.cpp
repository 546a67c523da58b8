// Machine key and the platform-independent parts of reading the machine identity.
#include "credentials/machine_id.hpp"

#include <fstream>
#include <vector>

#include "credentials/cipher.hpp"
#include "support/platform.hpp"
#include "support/text.hpp"

namespace kmcp::credentials {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

// An unset and an empty variable are treated alike: both give the built-in default.
std::string fallbackMachineID() {
  const std::string v = platform::getEnvNonEmpty(kFallbackMachineIDVariable);
  return v.empty() ? kDefaultFallbackMachineID : v;
}

// The digest turns an identity of any length into 32 bytes, a key size that encrypt and decrypt
// accept.
std::string GetMachineID() { return sha256(getWindowsMachineID()); }

// Splits at white space and takes the last field: "Name REG_SZ ab-12" gives "ab-12". Fewer than
// three fields means that no value was printed.
std::optional<std::string> parseRegOutput(std::string_view output) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && isSpace(output[i])) ++i;
    const size_t start = i;
    while (i < output.size() && !isSpace(output[i])) ++i;
    if (i > start) fields.push_back(output.substr(start, i - start));
  }
  if (fields.size() < 3) return std::nullopt;
  return std::string(fields.back());
}

// The order of the list matters: the first file with text left after trimming wins, and unreadable
// or blank ones are passed over.
std::string identityFromFiles(std::initializer_list<const char*> files) {
  for (const char* file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    char buf[4096];
    // A file shorter than the buffer sets the stream's fail state, so the byte count is used, not
    // the state.
    in.read(buf, sizeof buf);
    const std::string_view id = text::trim(std::string_view(buf, static_cast<size_t>(in.gcount())));
    if (!id.empty()) return std::string(id);
  }
  return fallbackMachineID();
}

}  // namespace kmcp::credentials
