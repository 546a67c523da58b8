// Access key proofs: the bearer header and the key as the first path segment.
#include "http/access_key.hpp"

#include <algorithm>
#include <optional>

#include "support/text.hpp"

namespace kmcp::http {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view s) { return text::trim(s, " \t"); }

// The credentials of a "Bearer" Authorization value; nullopt for another scheme.
std::optional<std::string_view> bearerToken(std::string_view value) {
  value = trimBlanks(value);
  size_t end = 0;
  while (end < value.size() && !isBlank(value[end])) ++end;
  if (!text::equalFold(value.substr(0, end), "Bearer")) return std::nullopt;
  return trimBlanks(value.substr(end));
}

}  // namespace

std::size_t accessKeyLength(std::string_view key) {
  std::size_t n = 0;
  for (char c : key) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;  // not a continuation byte
  }
  return n;
}

bool sameSecret(std::string_view candidate, std::string_view secret) {
  if (secret.empty()) return false;
  // Indexing the secret cyclically keeps the loop to the candidate's length, so neither where
  // the first difference lies nor how long the secret is changes the time taken.
  unsigned diff = candidate.size() == secret.size() ? 0u : 1u;
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    diff |= static_cast<unsigned char>(candidate[i]) ^
            static_cast<unsigned char>(secret[i % secret.size()]);
  }
  return diff == 0;
}

bool proveAccessKey(Request& request, std::string_view key) {
  bool byHeader = false;
  for (const std::string& value : request.headerValues("Authorization")) {
    const std::optional<std::string_view> token = bearerToken(value);
    if (token && sameSecret(*token, key)) byHeader = true;
  }

  // Both proofs are always looked at: a right prefix must be taken off even when the header
  // proved the key as well.
  bool byPath = false;
  const std::string_view path = request.path();
  if (!path.empty() && path.front() == '/') {
    const size_t end = std::min(path.find('/', 1), path.size());
    if (sameSecret(decodePathSegment(path.substr(1, end - 1)), key)) {
      byPath = true;
      request.mount = request.target.substr(0, end);
      std::string rest = request.target.substr(end);
      request.target = rest.empty() || rest.front() != '/' ? "/" + rest : std::move(rest);
    }
  }
  return byHeader || byPath;
}

Response unauthorizedResponse() {
  Response r;
  r.status = 401;
  r.headers = {{"WWW-Authenticate", "Bearer"},
               {"Content-Type", "application/json"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,)"
           R"("message":"Unauthorized: missing or wrong access key"}})";
  return r;
}

}  // namespace kmcp::http
