// The program's command line: its nine flags, the mode they select, help and version texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/program.hpp"

namespace kmcp::cli {

// Example values shown by the help text (the tunnel service's pages and a reserved domain).
inline constexpr const char* kExampleDomain = "your-name.ngrok-free.app";
inline constexpr const char* kAuthtokenPage =
    "https://dashboard.ngrok.com/get-started/your-authtoken";
inline constexpr const char* kDomainsPage = "https://dashboard.ngrok.com/domains";

enum class Mode { Help, Version, Stdio, Interactive, Http, Error };

struct CommandLine {
  Mode mode = Mode::Error;
  int64_t port = 0;
  std::string host;
  std::string ngrok;
  std::string ngrokDomain;
  // For Mode::Error: the message line and the usage listing, for standard error.
  std::string errorText;
};

// args[0] is the program path as invoked.
CommandLine parseCommandLine(const std::vector<std::string>& args);

std::string helpText();
std::string versionLine();

// 3000 + (nanos % 6000), with the remainder's sign following nanos.
int64_t randomPortAt(int64_t unixNanos);
int64_t getRandomPort();

}  // namespace kmcp::cli
