// Request routing by path ("/" catches every path that has no exact route) and the guard
// against DNS rebinding for listeners bound to a loopback address.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace kmcp::http {

class Router {
 public:
  // path "/" is the catch-all; any other path matches exactly (the query is not part of it).
  void handle(std::string path, Handler handler);
  // The handler for a request path; nullptr when nothing matches.
  const Handler* find(std::string_view path) const;
  // Serves a request: its route's handler, or 404 "404 page not found".
  boost::asio::awaitable<void> operator()(Request request, Exchange& exchange) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  Handler catchAll_;
};

// Which requests a loopback listener lets through: browsers on other sites must not reach it
// through a name that resolves to 127.0.0.1.
struct HostGuard {
  // Extra host names allowed besides loopback ones (for example a tunnel's public host), without
  // port, compared case-insensitively.
  std::vector<std::string> allowedHosts;
};

// True when host, without port or brackets, is localhost, an address in 127.0.0.0/8 or ::1 (as
// written: four decimal parts, or "::1" exactly).
bool isLoopbackHost(std::string_view host);

// True when host ("name", "name:port", "[v6]" or "[v6]:port") names localhost, an address in
// 127.0.0.0/8, [::1], or one of extra.
bool isAllowedHost(std::string_view host, const std::vector<std::string>& extra = {});

// Whether value is a host and an optional port, as a Host header and the authority of an
// absolute-form target must be: a name (letters, digits and "-._~!$&'()*+,;=" or %-escapes),
// an IPv4 address or a bracketed IPv6 address, then ":" and up to five digits, or nothing.
bool isHostAndPort(std::string_view value);

// The guard's verdict on a request addressed to host (its Host header, or the authority of its
// absolute-form target): host must be allowed, and the request's Origin too when present.
bool passesHostGuard(std::string_view host, const Request& request, const HostGuard& guard);
// The same for the host its Host header names; one without a Host header fails.
bool passesHostGuard(const Request& request, const HostGuard& guard);

}  // namespace kmcp::http
