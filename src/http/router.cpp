// Path routing and the loopback host guard.
#include "http/router.hpp"

#include <cctype>

#include "support/text.hpp"

namespace kmcp::http {

void Router::handle(std::string path, Handler handler) {
  // "/" is kept apart from exact_, so find can try the exact routes first. Registering a path
  // again replaces its handler.
  if (path == "/") {
    catchAll_ = std::move(handler);
  } else {
    exact_[std::move(path)] = std::move(handler);
  }
}

const Handler* Router::find(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  return catchAll_ ? &catchAll_ : nullptr;
}

boost::asio::awaitable<void> Router::operator()(Request request, Exchange& exchange) const {
  const Handler* h = find(request.path());
  if (h == nullptr) {
    co_await exchange.respond(textResponse(404, "404 page not found"));
    co_return;
  }
  // h points into the router, not the request, so it survives the move; the router must outlive
  // the suspended handler.
  co_await (*h)(std::move(request), exchange);
}

namespace {

// Strips ":port" (and the brackets of an IPv6 literal) from a Host value.
std::string_view hostPart(std::string_view host) {
  // "[::1]:80" gives "::1". An unclosed bracket, or text other than a port after it, gives an
  // empty view, which isAllowedHost refuses.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && after.front() != ':') return {};
    return host.substr(1, close - 1);
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
    return host;  // a bare IPv6 literal is not a valid Host, and it will match nothing below
  }
  return host.substr(0, colon);
}

bool isLoopbackV4(std::string_view h) {
  // Exactly four decimal parts, each 0..255, the first 127.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  // The bound is inclusive so that a trailing dot, as in "127.0.0.", starts one more, empty part,
  // which the j == i test refuses.
  while (i <= h.size()) {
    size_t j = i;
    int value = 0;
    // Stopping at three digits keeps value at 999 or less; a fourth digit is then found where a
    // dot must be, and fails.
    while (j < h.size() && std::isdigit(static_cast<unsigned char>(h[j])) && j - i < 3) {
      value = value * 10 + (h[j] - '0');
      ++j;
    }
    if (j == i || value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    if (j == h.size()) break;
    if (h[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  return text::equalFold(host, "localhost") || host == "::1" || isLoopbackV4(host);
}

bool isAllowedHost(std::string_view host, const std::vector<std::string>& extra) {
  std::string_view h = hostPart(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);  // "localhost." is the same name
  // An empty name is refused before extra is searched, so an empty entry there cannot match.
  if (h.empty()) return false;
  if (isLoopbackHost(h)) return true;
  for (const std::string& e : extra) {
    if (text::equalFold(h, e)) return true;
  }
  return false;
}

bool isHostAndPort(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    // close is 1 for "[]", so this refuses an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    // An IPv6 address, or a future form ("v1.x"): hex digits, colons and dots, as far as a Host
    // header can tell without parsing the address.
    for (char c : value.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != 'v' &&
          c != 'V')
        return false;
    }
    host = {};
    port = value.substr(close + 1);
  } else {
    const size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      // port keeps its colon, so the checks below serve both forms. A bare "::1" splits at its
      // first colon, leaves host empty and is refused.
      port = value.substr(colon);
    }
    if (host.empty()) return false;
    for (size_t i = 0; i < host.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(host[i]);
      if (std::isalnum(c) ||
          std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos)
        continue;
      if (c == '%' && i + 2 < host.size() &&
          std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (port.empty()) return true;
  // The limit of 6 counts the colon: ":65535" just fits. A lone ":" passes, as the digit loop then
  // has nothing to test.
  if (port.front() != ':' || port.size() > 6) return false;
  for (char c : port.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool passesHostGuard(const Request& request, const HostGuard& guard) {
  const std::optional<std::string> host = request.header("Host");
  // A missing Host ends the test here, so the other overload is not reached.
  return host && passesHostGuard(*host, request, guard);
}

bool passesHostGuard(std::string_view host, const Request& request, const HostGuard& guard) {
  if (!isAllowedHost(host, guard.allowedHosts)) return false;
  const std::optional<std::string> origin = request.header("Origin");
  // Without an Origin the verdict rests on the host alone, which has passed by now.
  if (!origin) return true;
  // An origin is "scheme://host[:port]"; "null" and anything else without an authority fail.
  const size_t sep = origin->find("://");
  if (sep == std::string::npos) return false;
  std::string_view authority = std::string_view(*origin).substr(sep + 3);
  // What follows "://", say "localhost:3000", is cut at a slash and loses its port in
  // isAllowedHost, so neither scheme nor port affects the verdict.
  authority = authority.substr(0, authority.find('/'));
  return isAllowedHost(authority, guard.allowedHosts);
}

}  // namespace kmcp::http
