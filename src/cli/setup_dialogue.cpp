// Interactive set-up: host, port and tunnel token, with the saved token offered and kept.
#include "cli/setup_dialogue.hpp"

#include <charconv>
#include <istream>
#include <ostream>

#include "cli/command_line.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace kmcp::cli {
namespace {

const std::string kRule(60, '=');
const std::string kThinRule(60, '-');
constexpr const char* kCheckMark = "\xE2\x9C\x93";  // U+2713 in UTF-8, whatever the source charset

// Blanks separate words; a line feed (after an optional carriage return, itself a blank) ends
// the line.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void skipBlanks(std::istream& in) {
  while (isBlank(in.peek())) in.get();
}

// One answer: the next word of the current line. An empty line or the end of input gives "".
// Trailing blanks and the line end after the word are consumed; a further word on the same line
// stays and answers the next prompt.
std::string readWord(std::istream& in) {
  std::string word;
  skipBlanks(in);
  while (true) {
    const int c = in.peek();
    if (c == std::char_traits<char>::eof() || c == '\n' || isBlank(c)) break;
    word.push_back(static_cast<char>(in.get()));
  }
  skipBlanks(in);
  if (in.peek() == '\n') in.get();
  return word;
}

std::string ask(std::istream& in, std::ostream& out, std::string_view prompt) {
  out << prompt << std::flush;
  return readWord(in);
}

// "[y/N]": only y or yes; "[Y/n]": also the empty answer.
bool yesDefaultNo(const std::string& answer) {
  return text::equalFold(answer, "y") || text::equalFold(answer, "yes");
}
bool yesDefaultYes(const std::string& answer) { return answer.empty() || yesDefaultNo(answer); }

void say(std::ostream& out, const std::string& text) { out << text << std::flush; }

// The token answer. Typed on a console or terminal it is not shown, under the same prompt; the
// line end that the console no longer shows is written in its place.
std::string askToken(std::istream& in, std::ostream& out, const HiddenTyping& hidden) {
  const bool hiding = hidden.hide && hidden.hide();
  std::string token = ask(in, out, "\nNgrok authtoken: ");
  if (!hiding) return token;
  hidden.show();
  say(out, "\n");
  return token;
}

}  // namespace

std::optional<int64_t> parsePortAnswer(std::string_view answer) {
  size_t i = 0;
  bool negative = false;
  if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) negative = answer[i++] == '-';
  size_t end = i;
  while (end < answer.size() && answer[end] >= '0' && answer[end] <= '9') ++end;
  if (end == i) return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string digits = negative ? "-" : "";
  digits.append(answer.substr(i, end - i));
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

SetupChoice runSetupDialogue(std::istream& in, std::ostream& out, const TokenStore& store,
                             const std::function<int64_t()>& randomPort,
                             const HiddenTyping& hidden) {
  SetupChoice choice;
  say(out, "\n" + kRule + "\n");
  say(out, std::string("  ") + kProgramName + " - HTTP/SSE MCP Server Setup\n");
  say(out, kRule + "\n\n");

  choice.host = ask(in, out, "Host [localhost]: ");
  if (choice.host.empty()) choice.host = "localhost";

  const std::string portAnswer = ask(in, out, "Port [random]: ");
  const std::optional<int64_t> port = parsePortAnswer(portAnswer);
  choice.port = port && *port != 0 ? *port : randomPort();

  if (yesDefaultNo(ask(in, out, "\nUse Ngrok for remote access? [y/N]: "))) {
    if (Result<std::string> saved = store.load(); saved && !saved->empty()) {
      if (yesDefaultYes(ask(in, out, "\nUse saved Ngrok token? [Y/n]: "))) {
        choice.ngrokToken = *saved;
        say(out, std::string(kCheckMark) + " Using saved token\n");
      }
    }
    if (choice.ngrokToken.empty()) {
      say(out, "\n" + kThinRule + "\n");
      say(out, "Ngrok provides secure tunnels to localhost.\n");
      say(out, std::string("Get your free authtoken at: ") + kAuthtokenPage + "\n");
      say(out, kThinRule + "\n");
      choice.ngrokToken = askToken(in, out, hidden);
      if (!choice.ngrokToken.empty() &&
          yesDefaultYes(ask(in, out, "Save token for future use? [Y/n]: "))) {
        if (Status s = store.save(choice.ngrokToken); s)
          say(out, std::string(kCheckMark) + " Token saved securely\n");
        else log::line("[Setup] Warning: Failed to save token: " + s.error().message);
      }
    }
  }

  say(out, "\n" + kRule + "\n");
  say(out, "  Starting server...\n");
  say(out, kRule + "\n\n");
  return choice;
}

}  // namespace kmcp::cli
