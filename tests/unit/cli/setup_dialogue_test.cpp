/*
 * Runs the interactive setup questions against string streams and checks the choice made, the
 * whole transcript, the tokens saved and the lines logged. The run helper feeds the scripted input
 * to runSetupDialogue together with a FakeStore, a fixed port in place of a random one and, if
 * wanted, hooks for hidden typing. The questions come in a fixed order: host, port, tunnel, then
 * the saved token if there is one, then a new token and whether to keep it. Expected transcripts
 * are put together from the constants below, so a changed prompt is edited in one place.
 */
#include "cli/setup_dialogue.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "cli/command_line.hpp"
#include "testing/log_capture.hpp"

using kmcp::Error;
using kmcp::Result;
using kmcp::Status;
using kmcp::cli::HiddenTyping;
using kmcp::cli::parsePortAnswer;
using kmcp::cli::runSetupDialogue;
using kmcp::cli::SetupChoice;
using kmcp::cli::TokenStore;

namespace {

// Lies within the range a random port could have, but is used as an answer in no case, so seeing
// it proves that the fallback was taken.
constexpr int64_t kRandomPort = 4321;

const std::string kRule(60, '=');
const std::string kThin(60, '-');
// Prompts follow each other on one line because the typed answers, newlines included, come from
// the input stream and never reach the transcript.
const std::string kBase =
    "\n" + kRule + "\n  kestrion-mcp - HTTP/SSE MCP Server Setup\n" + kRule +
    "\n\nHost [localhost]: Port [random]: \nUse Ngrok for remote access? [y/N]: ";
const std::string kUseSaved = "\nUse saved Ngrok token? [Y/n]: ";
const std::string kUsingSaved = "\xE2\x9C\x93 Using saved token\n";
const std::string kTokenInfo = "\n" + kThin + "\nNgrok provides secure tunnels to localhost.\n" +
                               "Get your free authtoken at: " + kmcp::cli::kAuthtokenPage + "\n" +
                               kThin + "\n\nNgrok authtoken: ";
const std::string kSaveQuestion = "Save token for future use? [Y/n]: ";
const std::string kSaved = "\xE2\x9C\x93 Token saved securely\n";
const std::string kFooter = "\n" + kRule + "\n  Starting server...\n" + kRule + "\n\n";

// A token store whose answers a case sets and which records what was saved.
struct FakeStore {
  std::optional<std::string> saved;  // what load returns; nullopt: "no saved token found"
  // When set, save reports this text as its failure.
  std::optional<std::string> saveError;
  // Counts the calls of load, so a test can show that the store was left alone.
  int loads = 0;
  std::vector<std::string> saves;

  // The callbacks hold a pointer to this object, so the FakeStore must outlive the TokenStore it
  // returns.
  TokenStore store() {
    return TokenStore{[this]() -> Result<std::string> {
                        ++loads;
                        if (!saved) return Error{"no saved token found"};
                        return *saved;
                      },
                      [this](const std::string& token) -> Status {
                        // Recorded before the failure is reported, so saves lists attempts and not
                        // successes.
                        saves.push_back(token);
                        if (saveError) return Error{*saveError};
                        return {};
                      }};
  }
};

struct Outcome {
  SetupChoice choice;
  std::string transcript;
  std::vector<std::string> logLines;
};

Outcome run(const std::string& input, FakeStore& store,
            const std::function<HiddenTyping(std::istream&)>& hidden = {}) {
  std::istringstream in(input);
  std::ostringstream out;
  Outcome o;
  // Must exist before the dialogue starts and is read while still alive; lines logged outside that
  // span would not be seen by the test.
  kmcp::testing::LogCapture log;
  o.choice = runSetupDialogue(
      in, out, store.store(), [] { return kRandomPort; }, hidden ? hidden(in) : HiddenTyping{});
  o.logLines = log.lines();
  o.transcript = out.str();
  return o;
}

}  // namespace

TEST(SetupDialogue, AnswerScripts) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> saved;
    std::string host;
    int64_t port;
    std::string token;
    std::vector<std::string> saves;
    std::string middle;  // the transcript between the tunnel question and the closing rules
  };
  // Each answer is one word, and what is left of a line serves the next prompt: "h3 3002" fills
  // host and port, then "no" answers the tunnel question. The tunnel defaults to no, and "yep" or
  // "1" do not count as yes. The two token questions default to yes, so Enter accepts them. End of
  // input acts like Enter, which is why "tok" without a newline is still saved. An empty saved
  // token is treated as none, and an empty new token starts without a tunnel and asks nothing
  // more.
  const Case cases[] = {
      {"enter everywhere", "\n\n\n", {}, "localhost", kRandomPort, "", {}, ""},
      {"end of input at once", "", {}, "localhost", kRandomPort, "", {}, ""},
      {"host and port", "myhost\n8080\nn\n", {}, "myhost", 8080, "", {}, ""},
      {"carriage returns", "h1\r\n3000\r\n\r\n", {}, "h1", 3000, "", {}, ""},
      {"blanks around words", "  h2 \t\n 3001  \n", {}, "h2", 3001, "", {}, ""},
      {"second word answers the next prompt", "h3 3002\nno\n", {}, "h3", 3002, "", {}, ""},
      {"tunnel declined by yep", "\n\nyep\n", "SAVED", "localhost", kRandomPort, "", {}, ""},
      {"tunnel declined by 1", "\n\n1\n", "SAVED", "localhost", kRandomPort, "", {}, ""},
      {"saved token taken by Enter",
       "\n\nY\n\n",
       "SAVED",
       "localhost",
       kRandomPort,
       "SAVED",
       {},
       kUseSaved + kUsingSaved},
      {"saved token taken by YES",
       "\n\nYES\nYes\n",
       "SAVED",
       "localhost",
       kRandomPort,
       "SAVED",
       {},
       kUseSaved + kUsingSaved},
      {"saved token refused, new one saved",
       "\n\ny\nn\nNEW\n\n",
       "SAVED",
       "localhost",
       kRandomPort,
       "NEW",
       {"NEW"},
       kUseSaved + kTokenInfo + kSaveQuestion + kSaved},
      {"saved token refused, none entered",
       "\n\ny\nn\n\n",
       "SAVED",
       "localhost",
       kRandomPort,
       "",
       {},
       kUseSaved + kTokenInfo},
      {"no saved token, token entered, not kept",
       "\n\ny\ntok\nn\n",
       {},
       "localhost",
       kRandomPort,
       "tok",
       {},
       kTokenInfo + kSaveQuestion},
      {"no saved token, token kept",
       "\n\ny\ntok\ny\n",
       {},
       "localhost",
       kRandomPort,
       "tok",
       {"tok"},
       kTokenInfo + kSaveQuestion + kSaved},
      {"empty saved token counts as none",
       "\n\ny\n",
       "",
       "localhost",
       kRandomPort,
       "",
       {},
       kTokenInfo},
      {"input ends at the token prompt",
       "\n\ny\n",
       {},
       "localhost",
       kRandomPort,
       "",
       {},
       kTokenInfo},
      {"input ends at the save question",
       "\n\ny\ntok",
       {},
       "localhost",
       kRandomPort,
       "tok",
       {"tok"},
       kTokenInfo + kSaveQuestion + kSaved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case keeps the saves of one case out of the next.
    FakeStore store;
    store.saved = c.saved;
    const Outcome o = run(c.input, store);
    EXPECT_EQ(o.choice.host, c.host);
    EXPECT_EQ(o.choice.port, c.port);
    EXPECT_EQ(o.choice.ngrokToken, c.token);
    EXPECT_EQ(store.saves, c.saves);
    // The opening and closing parts are the same whatever was answered; only the token part
    // between them varies.
    EXPECT_EQ(o.transcript, kBase + c.middle + kFooter);
    EXPECT_TRUE(o.logLines.empty());
  }
}

TEST(SetupDialogue, PortAnswers) {
  struct Case {
    std::string answer;
    int64_t port;
  };
  // The number is read from the front of the word and the rest is ignored, so 8080x gives 8080.
  // 0x1F90 therefore reads as 0, and zero means a random port. Overflow and text without digits
  // fall back as well. There is no check against the valid port range: -5 and 65536 come through
  // unchanged. This differs from the -port flag, which refuses 8080x and takes hexadecimal.
  const Case cases[] = {
      {"8080", 8080},
      {"8080x", 8080},
      {"+8080", 8080},
      {"abc", kRandomPort},
      {"0", kRandomPort},
      {"-0", kRandomPort},
      {"-5", -5},
      {"65536", 65536},
      {"+", kRandomPort},
      {"--5", kRandomPort},
      {"0x1F90", kRandomPort},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", kRandomPort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeStore store;
    // The first newline accepts the default host and the last one declines the tunnel, so only the
    // port answer varies.
    EXPECT_EQ(run("\n" + c.answer + "\n\n", store).choice.port, c.port);
  }
  // An empty answer and the end of input fall back alike.
  FakeStore store;
  // Two newlines answer host and port with nothing; a single one leaves the port prompt at the end
  // of input.
  EXPECT_EQ(run("\n\n", store).choice.port, kRandomPort);
  EXPECT_EQ(run("\n", store).choice.port, kRandomPort);
  EXPECT_EQ(parsePortAnswer("12ab34"), 12);
  // With no number to report the parser gives nullopt, and the dialogue puts the random port in
  // its place.
  EXPECT_EQ(parsePortAnswer(""), std::nullopt);
}

TEST(SetupDialogue, FailedSaveIsLoggedOnlyAndTheTokenStillUsed) {
  FakeStore store;
  store.saveError = "disk full";
  const Outcome o = run("\n\ny\ntok\n\n", store);
  EXPECT_EQ(o.choice.ngrokToken, "tok");
  // The confirmation is absent and nothing replaces it: the user is not told on the screen, only
  // the log carries the warning.
  EXPECT_EQ(o.transcript, kBase + kTokenInfo + kSaveQuestion + kFooter);
  ASSERT_EQ(o.logLines.size(), 1u);
  EXPECT_EQ(o.logLines[0], "[Setup] Warning: Failed to save token: disk full");
}

TEST(SetupDialogue, SavedTokenIsLookedAtOnlyForTheTunnel) {
  FakeStore store;
  store.saved = "SAVED";
  run("\n\n\n", store);
  EXPECT_EQ(store.loads, 0);
  run("\n\ny\n\n", store);
  // The counter runs over both dialogues, so 1 means that the declined tunnel added nothing and
  // the accepted one loaded once.
  EXPECT_EQ(store.loads, 1);
}

// On a console or terminal only the token is typed unseen: echo goes off after the answers
// before it have been read and comes back once its line has been, under the same prompt.
TEST(SetupDialogue, TokenIsTypedHiddenOnAConsole) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> saved;
    // What the hide hook returns: true if echo was really switched off.
    bool console;
    std::string middle;
    std::vector<std::string> events;  // hide/show with the input offset reached at that moment
  };
  // The answers "h\n1\ny\n" take 6 bytes, so hiding starts at 6; "tok\n" takes 4 more and echo
  // returns at 10. The line with blanks and a carriage return is 9 bytes long, hence 15. With echo
  // off the user's Enter does not move the cursor, so the transcript gains a newline before the
  // save question. If hide returns false, neither that newline nor a call of show may follow.
  const Case cases[] = {
      {"console",
       "h\n1\ny\ntok\nn\n",
       {},
       true,
       kTokenInfo + "\n" + kSaveQuestion,
       {"hide@6", "show@10"}},
      {"console, token line with blanks",
       "h\n1\ny\n  tok  \r\n",
       {},
       true,
       kTokenInfo + "\n" + kSaveQuestion + kSaved,
       {"hide@6", "show@15"}},
      {"no console", "h\n1\ny\ntok\nn\n", {}, false, kTokenInfo + kSaveQuestion, {"hide@6"}},
      {"no tunnel", "h\n1\nn\n", {}, true, "", {}},
      {"saved token used", "h\n1\ny\n\n", "SAVED", true, kUseSaved + kUsingSaved, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store;
    store.saved = c.saved;
    std::vector<std::string> events;
    const Outcome o = run(c.input, store, [&](std::istream& in) {
      // Reads the position at the moment of the call, not when the hooks are built.
      auto at = [&in] { return "@" + std::to_string(static_cast<long long>(in.tellg())); };
      // The helper at is captured by copy because it is local to this factory and gone by the time
      // the hooks run; events and c live in the enclosing loop body and may be held by reference.
      return HiddenTyping{[&, at] {
                            events.push_back("hide" + at());
                            return c.console;
                          },
                          [&, at] { events.push_back("show" + at()); }};
    });
    EXPECT_EQ(o.transcript, kBase + c.middle + kFooter);
    EXPECT_EQ(events, c.events);
  }
}
