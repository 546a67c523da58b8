// Request accessors and small helpers that need no I/O.
#include "http/message.hpp"

#include "support/text.hpp"

namespace kmcp::http {
namespace {

// -1 marks a character that is not a hex digit; decodeComponent tests for it before it combines
// two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" escapes, and in a query component "+" as a blank; a broken escape stays as
// written.
std::string decodeComponent(std::string_view s, bool plusIsBlank = true) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (plusIsBlank && s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, "A". Skipping both digits means decoded text is not scanned
      // again: "%2541" becomes "%41".
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string decodePathSegment(std::string_view segment) { return decodeComponent(segment, false); }

// The view points into target, so it must not be used after target is changed. Without "?" find
// gives npos and substr keeps the whole target.
std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::optional<std::string> Request::query(std::string_view key) const {
  const size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // With "a=1&b=2" the first pass takes "a=1" and leaves "b=2"; after the last pair rest is
    // empty, which ends the loop.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Names are decoded before the comparison, so "a%62=1" answers to the key "ab". Splitting
    // comes first, so an escaped "&" or "=" stays part of its name or value.
    if (decodeComponent(pair.substr(0, eq)) != key) continue;
    // A bare "key" without "=" counts as present with an empty value, unlike an absent one, which
    // gives nullopt.
    return eq == std::string_view::npos ? std::string() : decodeComponent(pair.substr(eq + 1));
  }
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::headerView(std::string_view name) const {
  for (const Header& h : headers) {
    if (text::equalFold(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string> Request::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const Header& h : headers) {
    if (text::equalFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

Response emptyResponse(int status) {
  Response r;
  r.status = status;
  return r;
}

Response textResponse(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

}  // namespace kmcp::http
