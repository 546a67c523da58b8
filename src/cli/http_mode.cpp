// HTTP mode's console texts and its access key setting.
#include "cli/http_mode.hpp"

#include "cli/program.hpp"

namespace kmcp::cli {

// Builds the strings HTTP mode shows on the console: a start banner, notices about the access key,
// the tunnel and the address, and the prefixed error line. These functions only format their
// arguments and print nothing. The notices come back without a program name or newline, which
// errorLine adds to the message it is given.
std::string accessKeyTooShort(std::size_t minLength) {
  return std::string(kAccessKeyVariable) + " is too short: it must have at least " +
         std::to_string(minLength) + " characters";
}

std::string errorLine(std::string_view message) {
  return std::string(kProgramName) + ": " + std::string(message) + "\n";
}

std::string bannerText(const std::string& publicURL, const std::string& ngrokKey,
                       const std::string& ngrokDomain, bool accessKeyRequired) {
  const std::string rule(70, '=');
  std::string mode = "Local";
  // The key alone decides whether a tunnel is shown; a domain without a key still reads "Local".
  if (!ngrokKey.empty()) {
    mode = ngrokDomain.empty() ? "Ngrok Tunnel (Random URL)"
                               : "Ngrok Tunnel (Fixed: " + ngrokDomain + ")";
  }
  std::string b;
  b += "\n" + rule + "\n";
  // The space after the last escape ends it; a hex digit there would be read as part of the
  // escape.
  b += "  \xF0\x9F\x9A\x80 MCP Server Running\n";
  b += rule + "\n";
  b += "\n  Server URL:       " + publicURL + "\n";
  b += "  Transports:\n";
  b += "    - Streamable HTTP (recommended): " + publicURL + "\n";
  b += "    - Legacy SSE:                    " + publicURL + "/sse\n";
  b += "  Mode:             " + mode + "\n";
  // Prints a placeholder, since this function receives only whether a key is required, not the
  // key.
  if (accessKeyRequired)
    b += "  Access key:       required (Authorization: Bearer <key>, or URLs under /<key>/)\n";
  b += "\n" + rule + "\n";
  b += "  Press Ctrl+C to stop the server\n";
  b += rule + "\n\n";
  return b;
}

std::string openTunnelNotice(std::size_t minLength) {
  return "warning: anyone with the tunnel URL can run scripts on this machine; set " +
         std::string(kAccessKeyVariable) + " (at least " + std::to_string(minLength) +
         " characters) to require a key";
}

std::string tunnelFailedNotice(std::string_view why) {
  return "the ngrok tunnel could not start, serving locally only: " + std::string(why);
}

std::string cannotServeNotice(std::string_view address, std::string_view reason) {
  return "cannot serve HTTP on " + std::string(address) + ": " + std::string(reason);
}

}  // namespace kmcp::cli
