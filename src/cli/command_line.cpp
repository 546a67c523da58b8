// Flag definitions, mode selection, help and version.
#include "cli/command_line.hpp"

#include "cli/flags.hpp"
#include "support/clock.hpp"

namespace kmcp::cli {

// Turns the program's arguments into one CommandLine naming the mode to run, and builds the help
// text, the version line and a clock-derived port. parseCommandLine registers the flags on a local
// FlagSet, parses what follows the program path, copies the values out and picks the mode last.
// Registration has to come first, because parsing rejects a name it does not know and the getters
// throw on one. A parse failure returns early with Mode::Error, leaving port, host and the tunnel
// fields at their defaults.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
  FlagSet flags(args.empty() ? kProgramName : args[0]);
  flags.addBool("stdio", "Run MCP server in stdio mode (for local clients)");
  flags.addInt("port", "Port for HTTP server (0 for random)");
  flags.addString("host", "Host for HTTP server (default: localhost)");
  flags.addString("ngrok", "Ngrok authtoken for tunneling");
  flags.addString("ngrok-domain",
                  std::string("Ngrok reserved domain (e.g., ") + kExampleDomain + ")");
  flags.addBool("help", "Show help message");
  flags.addBool("h", "Show help message");
  flags.addBool("version", "Show version information");
  flags.addBool("v", "Show version information");

  CommandLine cl;
  // An empty args yields an empty range here; begin() + 1 on it would be undefined behaviour.
  const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (auto err = flags.parse(rest)) {
    cl.mode = Mode::Error;
    cl.errorText = *err + "\n" + flags.usage();
    return cl;
  }
  cl.port = flags.getInt("port");
  cl.host = flags.getString("host");
  cl.ngrok = flags.getString("ngrok");
  cl.ngrokDomain = flags.getString("ngrok-domain");
  // The order of these tests is the precedence: help beats version, version beats stdio. "--stdio
  // --port=3000" therefore selects Stdio, with port still filled in.
  if (flags.getBool("help") || flags.getBool("h")) {
    cl.mode = Mode::Help;
  } else if (flags.getBool("version") || flags.getBool("v")) {
    cl.mode = Mode::Version;
  } else if (flags.getBool("stdio")) {
    // Interactive needs a bare invocation, so the argument count is tested as well as the values.
    // "--port=0" leaves the same values as no arguments, but args.size() is 2 and the mode becomes
    // Http.
    cl.mode = Mode::Stdio;
  } else if (cl.port == 0 && cl.host.empty() && cl.ngrok.empty() && cl.ngrokDomain.empty() &&
             args.size() <= 1) {
    cl.mode = Mode::Interactive;
  } else {
    cl.mode = Mode::Http;
  }
  return cl;
}

// Written by hand, separately from FlagSet::usage(), which goes with parse errors; a new flag has
// to be added here too.
std::string helpText() {
  const std::string p = kProgramName;
  const std::string d = kExampleDomain;
  std::string t;
  t += p + " - MCP Server for Kestrion\n\n";
  t += "Usage:\n";
  t +=
      "  " + p + "                                 Start HTTP/SSE MCP server (interactive setup)\n";
  t += "  " + p +
       " --stdio                         Start MCP server in stdio mode (for Claude Desktop)\n";
  t += "  " + p + " --port=3000                     Start HTTP/SSE server on specific port\n";
  t += "  " + p + " --port=3000 --ngrok=<token>     Start HTTP/SSE server with ngrok tunnel\n";
  t += "  " + p + " --help                          Show this help message\n";
  t += "  " + p + " --version                       Show version information\n";
  t += "\nModes:\n";
  t += "  HTTP/SSE (default): Exposes HTTP endpoints with Server-Sent Events for remote access\n";
  t += "  stdio:              Communicates via standard input/output for local clients\n";
  t += "\nFlags:\n";
  t += "  --stdio              Run in stdio mode (for Claude Desktop integration)\n";
  t += "  --port=PORT          Specify port (default: random)\n";
  t += "  --host=HOST          Specify host (default: localhost)\n";
  t += "  --ngrok=TOKEN        Use ngrok tunnel with authtoken\n";
  t += "  --ngrok-domain=URL   Use ngrok with reserved domain (e.g., " + d + ")\n";
  t += "\nExamples:\n";
  t += "  # Interactive setup (recommended for first-time users)\n";
  t += "  " + p + "\n\n";
  t += "  # Quick start with defaults\n";
  t += "  " + p + " --port=3000\n\n";
  t += "  # For Claude Desktop integration\n";
  t += "  " + p + " --stdio\n\n";
  t += "  # With ngrok fixed domain\n";
  t += "  " + p + " --ngrok=<token> --ngrok-domain=" + d + "\n\n";
  t += "Remote Access:\n";
  t += "  Ngrok provides secure tunnels to localhost for remote access.\n";
  t += std::string("  Get your free authtoken at: ") + kAuthtokenPage + "\n";
  t += std::string("  Reserve a domain at: ") + kDomainsPage + "\n";
  t += "\nThis binary is solely for MCP communication.\n";
  t += "The main Electron application (kestrion) should be run separately.\n";
  return t;
}

std::string versionLine() {
  return std::string(kProgramName) + " version " + kProgramVersion + "\n";
}

// For a non-negative time the result lies in 3000 to 8999: 12345 % 6000 is 345, giving 3345.
int64_t randomPortAt(int64_t unixNanos) { return unixNanos % 6000 + 3000; }

int64_t getRandomPort() { return randomPortAt(clock::unixNanos()); }

}  // namespace kmcp::cli
