// The optional access key of a listener: which requests prove it, and the answer to the rest.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kmcp::http {

// A shorter key is refused at start: it could be guessed.
inline constexpr std::size_t kMinAccessKeyLength = 16;

// The characters (UTF-8 code points) of a key, as the length rule counts them.
std::size_t accessKeyLength(std::string_view key);

// Whether candidate equals secret, in a time that depends on the candidate's length only: every
// byte of the candidate is compared whatever the first mismatch, and secret's length shows only
// in the result.
bool sameSecret(std::string_view candidate, std::string_view secret);

// Whether the request proves key (not empty), in either of two ways, each enough on its own:
// - an "Authorization" header "Bearer <key>" (the scheme in any case, blanks around the key);
// - key as the first path segment (percent-escapes decoded), for clients that take only a URL.
//   That segment is then taken off the target ("/<key>/sse?x" routes as "/sse?x", "/<key>" and
//   "/<key>/" as "/") and kept, as sent, in request.mount.
// A wrong proof of one kind does not spoil a right one of the other.
bool proveAccessKey(Request& request, std::string_view key);

// The answer to a request that does not prove the key: 401 with "WWW-Authenticate: Bearer" and
// a JSON-RPC error whose id is null.
Response unauthorizedResponse();

}  // namespace kmcp::http
