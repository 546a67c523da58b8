// The agent's configuration, arguments and output reading, as pure functions.
#include "tunnel/agent_output.hpp"

#include <gtest/gtest.h>

namespace kmcp::tunnel {
namespace {

TEST(AgentOutput, ConfigurationQuotesTheTokenSoItReadsBackExactly) {
  // The whole text is compared, so a changed, added or reordered key fails here.
  EXPECT_EQ(configText("2abc_DEF"),
            "version: \"2\"\n"
            "authtoken: \"2abc_DEF\"\n"
            "update_check: false\n"
            "web_addr: false\n"
            "console_ui: false\n");
  // A token cannot add keys or end the scalar early.
  EXPECT_EQ(yamlQuote("a\"b\\c"), R"("a\"b\\c")");
  // The line feed becomes \x0A inside the quotes, so what follows stays part of the value instead
  // of starting a new key.
  EXPECT_EQ(yamlQuote("x\nweb_addr: 0.0.0.0:4040"), R"("x\x0Aweb_addr: 0.0.0.0:4040")");
  EXPECT_EQ(yamlQuote("t\x7f\t#é"), "\"t\\x7F\\x09#é\"");
}

// The function is given a port, a configuration path and a domain. The token travels in the
// configuration text instead, which keeps it off the command line.
TEST(AgentOutput, ArgumentsCarryTheDomainVerbatimAndNeverTheToken) {
  const std::vector<std::string> base = {"http",  "127.0.0.1:5123", "--config",     "/p/ngrok.yml",
                                         "--log", "stdout",         "--log-format", "json"};
  // An empty domain adds no --url at all; a domain is appended as two separate arguments after the
  // fixed ones.
  EXPECT_EQ(agentArguments(5123, "/p/ngrok.yml", ""), base);
  auto withDomain = base;
  withDomain.insert(withDomain.end(), {"--url", "https://x.example.test"});
  EXPECT_EQ(agentArguments(5123, "/p/ngrok.yml", "https://x.example.test"), withDomain);
}

// A start needs a complete JSON object with both the message and a URL; a cut-off line, trailing
// text or a bad escape gives nothing. A failure comes from the level eror or crit, or from an
// error code with digits after ERR_NGROK_, which counts at other levels and in plain text too. The
// failure text joins msg and err with a colon, or is the raw line when that is not JSON.
TEST(AgentOutput, ClassifiesLogLines) {
  struct Case {
    const char* line;
    LineVerdict::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {R"({"t":"x","lvl":"info","msg":"started tunnel","obj":"tunnels","url":"https://a.test"})",
       LineVerdict::kStarted, "https://a.test"},
      // Members of every shape before the URL; escapes decoded; CR LF endings.
      {"{\"lvl\":\"info\",\"err\":null,\"n\":-1.5e3,\"tags\":{\"a\":[1,{\"b\":\"}\"}]},\"ok\":true,"
       "\"msg\":\"started tunnel\",\"url\":\"https:\\/\\/a.test\\u002fq\"}\r",
       LineVerdict::kStarted, "https://a.test/q"},
      {R"({"lvl":"info","msg":"started tunnel"})", LineVerdict::kNothing, ""},
      {R"({"lvl":"info","msg":"client session established"})", LineVerdict::kNothing, ""},
      {R"({"lvl":"eror","msg":"failed to reconnect session","err":"authentication failed"})",
       LineVerdict::kFailed, "failed to reconnect session: authentication failed"},
      {R"({"lvl":"crit","msg":"command failed"})", LineVerdict::kFailed, "command failed"},
      {R"({"lvl":"warn","msg":"x","err":"see ERR_NGROK_334"})", LineVerdict::kFailed,
       "x: see ERR_NGROK_334"},
      {R"({"lvl":"info","msg":"ERR_NGROK_ is no code"})", LineVerdict::kNothing, ""},
      {"plain text ERR_NGROK_108 here", LineVerdict::kFailed, "plain text ERR_NGROK_108 here"},
      {"t=2026 lvl=info msg=\"started tunnel\" url=https://a.test", LineVerdict::kNothing, ""},
      {R"({"lvl":"info","msg":"started tunnel","url":"https://a.test")", LineVerdict::kNothing, ""},
      {R"({"lvl":"info","msg":"started tunnel","url":"https://a.test"} trailing)",
       LineVerdict::kNothing, ""},
      {R"({"msg":"started tunnel","url":"bad \x escape"})", LineVerdict::kNothing, ""},
      {"", LineVerdict::kNothing, ""},
  };
  for (const auto& c : cases) {
    const LineVerdict v = classifyStdoutLine(c.line);
    EXPECT_EQ(v.kind, c.kind) << c.line;
    // The text is checked for kNothing as well, where it must be empty.
    EXPECT_EQ(v.text, c.text) << c.line;
  }
  // Deep nesting is refused, not followed.
  const std::string deep = "{\"a\":" + std::string(100000, '[') + "}";
  // A parser that recursed for each of the 100000 brackets could exhaust the stack and end the
  // test process, so returning at all is part of the check.
  EXPECT_FALSE(parseLogLine(deep).has_value());

  // The prefix and the spaces after it are dropped from the reported text.
  EXPECT_EQ(classifyStderrLine("ERROR:  authentication failed: x").text,
            "authentication failed: x");
  // The prefix alone is still a failure, even with no message behind it.
  EXPECT_EQ(classifyStderrLine("ERROR:  ").kind, LineVerdict::kFailed);
  EXPECT_EQ(classifyStderrLine("some warning").kind, LineVerdict::kNothing);
  // An error code is enough without the prefix.
  EXPECT_EQ(classifyStderrLine("ERR_NGROK_4018").kind, LineVerdict::kFailed);
}

TEST(AgentOutput, RedactsEveryOccurrence) {
  EXPECT_EQ(redact("tok and tok.", "tok"), "<redacted> and <redacted>.");
  // Matches are taken from left to right without overlap: four letters hold two occurrences, not
  // three.
  EXPECT_EQ(redact("aaaa", "aa"), "<redacted><redacted>");
  // The mark itself never forms a new occurrence.
  EXPECT_EQ(redact("red", "red"), "<redacted>");
  // An empty secret would match at every position, so it leaves the text unchanged.
  EXPECT_EQ(redact("nothing", ""), "nothing");
}

}  // namespace
}  // namespace kmcp::tunnel
