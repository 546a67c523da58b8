// What HTTP mode says on the console: the banner on standard output, the notices and the reason
// it ends on standard error, and the texts of its access key setting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kmcp::cli {

// The variable that holds the access key of HTTP mode.
inline constexpr const char* kAccessKeyVariable = "KESTRION_MCP_ACCESS_KEY";

// Why the access key is refused: it has fewer than minLength characters (the key is not shown).
std::string accessKeyTooShort(std::size_t minLength);

// A line for standard error: "<program>: <message>\n".
std::string errorLine(std::string_view message);

// The console banner for a public URL; the mode line follows the configuration, not the outcome.
// With an access key one more line says that it is required (never what it is).
std::string bannerText(const std::string& publicURL, const std::string& ngrokKey,
                       const std::string& ngrokDomain, bool accessKeyRequired = false);

// The notice of a tunnel that serves without an access key: anyone with its URL can run scripts,
// and a key of minLength characters would stop them.
std::string openTunnelNotice(std::size_t minLength);

// The notice of a tunnel that could not start, `why` without secrets.
std::string tunnelFailedNotice(std::string_view why);

// The reason HTTP mode ends when its listener cannot serve `address`.
std::string cannotServeNotice(std::string_view address, std::string_view reason);

}  // namespace kmcp::cli
