// Entry point: log set-up, flags, then exactly one mode.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/http_mode.hpp"
#include "cli/setup_dialogue.hpp"
#include "credentials/token_storage.hpp"
#include "server/http_mcp_server.hpp"
#include "server/http_settings.hpp"
#include "server/stdio_mcp_server.hpp"
#include "support/console.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"
#ifdef _WIN32
#include "support/text.hpp"
#endif

namespace {

using kmcp::console::writeOut;

int run(const std::vector<std::string>& args) {
  kmcp::log::setupLogging("[MCP]");
  kmcp::cli::CommandLine cl = kmcp::cli::parseCommandLine(args);
  switch (cl.mode) {
    case kmcp::cli::Mode::Error:
      writeOut(stderr, cl.errorText);
      return 2;
    case kmcp::cli::Mode::Help:
      writeOut(stdout, kmcp::cli::helpText());
      return 0;
    case kmcp::cli::Mode::Version:
      writeOut(stdout, kmcp::cli::versionLine());
      return 0;
    case kmcp::cli::Mode::Stdio:
      kmcp::console::binaryInput();
      kmcp::server::runMCPServer();
      return 0;
    case kmcp::cli::Mode::Interactive:
    case kmcp::cli::Mode::Http: {
      // Read once, before the dialogue, so that a bad key fails before any question.
      kmcp::Result<std::string> accessKey = kmcp::server::accessKeyFromEnvironment();
      if (!accessKey) {
        kmcp::log::line("[MCP] " + accessKey.error().message);
        writeOut(stderr, kmcp::cli::errorLine(accessKey.error().message));
        return 1;
      }
      if (cl.mode == kmcp::cli::Mode::Interactive) {
        // Whole pieces per write: an unbuffered console stream is written byte by byte, and a
        // console shows the halves of a split UTF-8 character (the check marks) as garbage.
        std::setvbuf(stdout, nullptr, _IOFBF, 4096);
        // The dialogue's answers become HTTP mode's settings; no reserved domain is asked for.
        const kmcp::cli::SetupChoice choice = kmcp::cli::runSetupDialogue(
            std::cin, std::cout,
            {kmcp::credentials::loadNgrokToken, kmcp::credentials::saveNgrokToken},
            kmcp::cli::getRandomPort, {kmcp::console::hideInput, kmcp::console::showInput});
        cl.port = choice.port;
        cl.host = choice.host;
        cl.ngrok = choice.ngrokToken;
        cl.ngrokDomain.clear();
      }
      kmcp::server::runHTTPMCPServerWithDomain(cl.port, cl.host, cl.ngrok, cl.ngrokDomain,
                                               std::move(*accessKey));
    }
  }
  return 1;
}

int runAndFinish(const std::vector<std::string>& args) {
  kmcp::memory::keepFreedMemory();
  kmcp::console::prepare();
  const int status = run(args);
  kmcp::console::finish(status);
  return status;
}

}  // namespace

#ifdef _WIN32
// wmain receives the arguments in UTF-16, so non-ASCII values survive the ANSI code page.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(kmcp::text::narrow(argv[i]));
  return runAndFinish(args);
}
#else
int main(int argc, char** argv) {
  return runAndFinish(std::vector<std::string>(argv, argv + argc));
}
#endif
