// The access key of HTTP mode, read once at start.
#include "server/http_settings.hpp"

#include "cli/http_mode.hpp"
#include "http/access_key.hpp"
#include "support/platform.hpp"

namespace kmcp::server {

Result<std::string> accessKeyFromEnvironment() {
  std::string key = platform::getEnvNonEmpty(cli::kAccessKeyVariable);
  if (!key.empty() && http::accessKeyLength(key) < http::kMinAccessKeyLength)
    return Error{cli::accessKeyTooShort(http::kMinAccessKeyLength)};
  return key;
}

}  // namespace kmcp::server
