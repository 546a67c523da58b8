// What the tunnel driver says to the ngrok agent program and how it reads the agent's output.
// Pure functions: no processes or files, so every rule here is testable on any platform.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kmcp::tunnel {

// The agent's configuration file: the token, and no update checks, local web interface or
// console UI. Version "2" keys, which every 3.x agent accepts.
std::string configText(std::string_view authtoken);

// A YAML double-quoted scalar that reads back as exactly s (control bytes as \xNN escapes).
std::string yamlQuote(std::string_view s);

// The agent's arguments after the program name: forward HTTP to 127.0.0.1:<port>, JSON log lines
// on standard output, and the endpoint URL verbatim when a domain is set.
std::vector<std::string> agentArguments(uint16_t upstreamPort, const std::string& configPath,
                                        const std::string& domain);

// The top-level string members of one JSON log line; nullopt when the line is not a JSON object.
// Members of other types are skipped.
std::optional<std::map<std::string, std::string>> parseLogLine(std::string_view line);

// True when the text carries an agent error code: "ERR_NGROK_" followed by a digit.
bool hasErrorCode(std::string_view text);

// What one output line means for a starting agent.
struct LineVerdict {
  enum Kind { kNothing, kStarted, kFailed } kind = kNothing;
  std::string text;  // kStarted: the endpoint URL; kFailed: the error text of the line
};
LineVerdict classifyStdoutLine(std::string_view line);
LineVerdict classifyStderrLine(std::string_view line);

// Every occurrence of secret in text replaced by "<redacted>" (nothing when secret is empty).
std::string redact(std::string text, std::string_view secret);

}  // namespace kmcp::tunnel
