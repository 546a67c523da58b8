/*
 * Checks how the command line becomes a CommandLine, and the exact texts shown for errors, usage,
 * help and version. The local parse helper puts a program name in front of the arguments and calls
 * parseCommandLine; the tables then compare mode, port and host, or the first line of errorText.
 * The expected modes show an order of precedence, help before version before stdio before HTTP,
 * with the interactive mode only for no arguments at all. The last test checks the port range
 * through randomPortAt with fixed inputs and then through getRandomPort.
 */
#include "cli/flags.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "cli/command_line.hpp"

using kmcp::cli::CommandLine;
using kmcp::cli::Mode;
using kmcp::cli::parseCommandLine;

namespace {

// The parser expects the program name as the first element, as in argv, so a case lists only what
// follows it.
CommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kestrion-mcp");
  return parseCommandLine(args);
}

// Error text carries the usage listing after the message. If there is no newline, find gives npos
// and substr returns the whole text.
std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

TEST(CommandLine, ModesAndValues) {
  struct Case {
    std::vector<std::string> args;
    Mode mode;
    int64_t port;
    std::string host;
  };
  // A boolean flag takes a value only after "=", so in "--stdio false" the word false is a plain
  // argument and stdio stays on. A string flag does take the next argument, even one that looks
  // like a flag: "--host --stdio" gives the host "--stdio". The first plain argument, also a lone
  // "-", ends flag parsing. Ports follow the prefix: 0x0BB8 is 11*256 + 11*16 + 8 = 3000, 010 is
  // octal 8, 0b1_0 is 2 and -0o17 is -15.
  const Case cases[] = {
      {{}, Mode::Interactive, 0, ""},
      {{"--port=0"}, Mode::Http, 0, ""},
      {{"--"}, Mode::Http, 0, ""},
      {{"-h"}, Mode::Help, 0, ""},
      {{"--h"}, Mode::Help, 0, ""},
      {{"-help"}, Mode::Help, 0, ""},
      {{"--help", "--version"}, Mode::Help, 0, ""},
      {{"-help=false"}, Mode::Http, 0, ""},
      {{"-h", "-v"}, Mode::Help, 0, ""},
      {{"-v", "-stdio", "-port=3000"}, Mode::Version, 3000, ""},
      {{"-stdio", "-port=3000", "-ngrok=x"}, Mode::Stdio, 3000, ""},
      {{"--stdio=1"}, Mode::Stdio, 0, ""},
      {{"--stdio", "false"}, Mode::Stdio, 0, ""},
      {{"--port", "3000"}, Mode::Http, 3000, ""},
      {{"--port=0x0BB8"}, Mode::Http, 3000, ""},
      {{"--port=0x1F90"}, Mode::Http, 8080, ""},
      {{"--port=010"}, Mode::Http, 8, ""},
      {{"--port=0b1_0"}, Mode::Http, 2, ""},
      {{"--port=1_000"}, Mode::Http, 1000, ""},
      {{"--port=-1"}, Mode::Http, -1, ""},
      {{"--port=-0o17"}, Mode::Http, -15, ""},
      {{"--port=9223372036854775807"}, Mode::Http, INT64_MAX, ""},
      {{"--port=-9223372036854775808"}, Mode::Http, INT64_MIN, ""},
      {{"--port=0x7FFF_FFFF_FFFF_FFFF"}, Mode::Http, INT64_MAX, ""},
      {{"--stdio=TRUE"}, Mode::Stdio, 0, ""},
      {{"--stdio=t"}, Mode::Stdio, 0, ""},
      {{"--stdio=True", "--stdio=F"}, Mode::Http, 0, ""},
      {{"-version=0", "-v=false"}, Mode::Http, 0, ""},
      {{"--host", "--stdio"}, Mode::Http, 0, "--stdio"},
      {{"foo", "--stdio"}, Mode::Http, 0, ""},
      {{"-", "--stdio"}, Mode::Http, 0, ""},
  };
  // Port and host are compared for help and version cases as well: flags after -v are still
  // parsed, so "-v -stdio -port=3000" keeps port 3000.
  for (const Case& c : cases) {
    const CommandLine cl = parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cl.mode, c.mode) << joined;
    EXPECT_EQ(cl.port, c.port) << joined;
    EXPECT_EQ(cl.host, c.host) << joined;
  }
}

TEST(CommandLine, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Syntax is judged before range. 01777777777777777777777778 is octal by its leading 0, and the
  // final 8 is no octal digit, so it is a parse error although the digits before it already
  // overflow. Underscores may stand only singly between digits or after a prefix. Messages name
  // the flag with one dash however it was typed, while a bad flag syntax repeats the argument
  // unchanged.
  const Case cases[] = {
      {{"--port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"--port=12345678901234567890"},
       "invalid value \"12345678901234567890\" for flag -port: value out of range"},
      // The range is a question only for a text that is an integer: junk after digits that
      // overflow is still junk.
      {{"--port=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"--port=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"--port=0x8000_0000_0000_0000"},
       "invalid value \"0x8000_0000_0000_0000\" for flag -port: value out of range"},
      {{"--port=9223372036854775808x"},
       "invalid value \"9223372036854775808x\" for flag -port: parse error"},
      {{"--port=-9223372036854775809 "},
       "invalid value \"-9223372036854775809 \" for flag -port: parse error"},
      {{"--port=99999999999999999999.5"},
       "invalid value \"99999999999999999999.5\" for flag -port: parse error"},
      {{"--port=0x80000000000000000g"},
       "invalid value \"0x80000000000000000g\" for flag -port: parse error"},
      {{"--port=01777777777777777777777778"},
       "invalid value \"01777777777777777777777778\" for flag -port: parse error"},
      {{"--port=9_223_372_036_854_775_808_"},
       "invalid value \"9_223_372_036_854_775_808_\" for flag -port: parse error"},
      {{"--port=92233720368547758080__1"},
       "invalid value \"92233720368547758080__1\" for flag -port: parse error"},
      {{"--port=1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"--port=_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"--port=0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"--port="}, "invalid value \"\" for flag -port: parse error"},
      {{"--port"}, "flag needs an argument: -port"},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--stdio=yes"}, "invalid boolean value \"yes\" for -stdio: parse error"},
      {{"--stdio="}, "invalid boolean value \"\" for -stdio: parse error"},
      {{"--stdio=tRUE"}, "invalid boolean value \"tRUE\" for -stdio: parse error"},
      {{"--stdio=2"}, "invalid boolean value \"2\" for -stdio: parse error"},
      {{"--help=1x"}, "invalid boolean value \"1x\" for -help: parse error"},
      {{"-v= true"}, "invalid boolean value \" true\" for -v: parse error"},
      {{"--stdio=\"x\n"}, "invalid boolean value \"\\\"x\\n\" for -stdio: parse error"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.mode, Mode::Error) << c.args[0];
    // Comparing one line works even for the value holding a newline, because the message quotes it
    // as the two characters \n.
    EXPECT_EQ(firstLine(cl.errorText), c.message);
  }
}

TEST(CommandLine, UsageListing) {
  const CommandLine cl = parse({"--bogus"});
  // Skips the error message so that only the listing remains; the +1 steps over the newline that
  // ends the message.
  const std::string usage = cl.errorText.substr(cl.errorText.find('\n') + 1);
  // Flags stand in alphabetical order. A one-letter flag has its description on the same line
  // after a tab, a longer one on the next line, and flags that take a value show its type after
  // the name.
  EXPECT_EQ(usage,
            "Usage of kestrion-mcp:\n"
            "  -h\tShow help message\n"
            "  -help\n    \tShow help message\n"
            "  -host string\n    \tHost for HTTP server (default: localhost)\n"
            "  -ngrok string\n    \tNgrok authtoken for tunneling\n"
            "  -ngrok-domain string\n    \tNgrok reserved domain (e.g., your-name.ngrok-free.app)\n"
            "  -port int\n    \tPort for HTTP server (0 for random)\n"
            "  -stdio\n    \tRun MCP server in stdio mode (for local clients)\n"
            "  -v\tShow version information\n"
            "  -version\n    \tShow version information\n");
}

TEST(CommandLine, HelpAlignsDescriptions) {
  const std::string help = kmcp::cli::helpText();
  // Searching backwards from position 0 can only match at the very start, so this is a prefix test
  // that leaves the rest of the help free to change.
  EXPECT_EQ(help.rfind("kestrion-mcp - MCP Server for Kestrion\n\nUsage:\n", 0), 0u);
  size_t pos = help.find("  kestrion-mcp --stdio ");
  ASSERT_NE(pos, std::string::npos);
  // Descriptions start 47 characters after the beginning of the line, counting the two leading
  // blanks.
  EXPECT_EQ(help.substr(pos + 47, 5), "Start");
  EXPECT_EQ(kmcp::cli::versionLine(), "kestrion-mcp version 1.0.4-beta\n");
}

TEST(CommandLine, RandomPort) {
  // The argument is reduced modulo 6000 and added to 3000. A multiple of 6000 leaves 0 and gives
  // 3000; one less than the next multiple leaves 5999 and gives 8999. The LL suffix matters, since
  // the product, about 7.4e11, does not fit in 32 bits.
  EXPECT_EQ(kmcp::cli::randomPortAt(6000LL * 123456789), 3000);
  EXPECT_EQ(kmcp::cli::randomPortAt(6000LL * 123456790 - 1), 8999);
  // The live value is not predictable, so only the bounds are checked, both inclusive.
  const int64_t p = kmcp::cli::getRandomPort();
  EXPECT_GE(p, 3000);
  EXPECT_LE(p, 8999);
}
