// The command line (arguments separated by NUL bytes in the input), and the same bytes as the
// answers typed into the interactive set-up dialogue.
#include <sstream>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/flags.hpp"
#include "cli/setup_dialogue.hpp"
#include "fuzz_support.hpp"

using namespace kmcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"kestrion-mcp"};
  size_t start = 0;
  // With <=, a trailing NUL yields a last empty argument: "a\0" gives "a" and "".
  while (start <= text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  // Empty input still went round the loop once and added an empty argument. Without it only the
  // program name is left, the sole input for which the Interactive check below can hold.
  if (size == 0) args.pop_back();

  const cli::CommandLine cl = cli::parseCommandLine(args);
  if (cl.mode == cli::Mode::Error) KMCP_FUZZ_CHECK(!cl.errorText.empty(), text);
  if (cl.mode == cli::Mode::Interactive) KMCP_FUZZ_CHECK(args.size() == 1, text);

  // Every argument is tried as a value, whatever mode the command line gave.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string error;
    if (auto n = cli::parseInt(args[i], error)) {
      KMCP_FUZZ_CHECK(error.empty(), args[i]);
      // A decimal number reads back as itself.
      std::string again;
      // Uses its own error string and the canonical spelling, so the input's own spelling need not
      // match.
      KMCP_FUZZ_CHECK(cli::parseInt(std::to_string(*n), again) == n, args[i]);
    } else {
      KMCP_FUZZ_CHECK(!error.empty(), args[i]);
    }
    (void)cli::parseBool(args[i]);
    (void)cli::parsePortAnswer(args[i]);
  }

  std::istringstream in{std::string(text)};
  std::ostringstream out;
  bool saved = false;
  const cli::TokenStore store{[&]() -> Result<std::string> {
                                // The input's length picks the branch: 3 bytes find no saved
                                // token, 4 bytes find one.
                                if (size % 2) return Error{"no saved token found"};
                                return std::string("saved-token");
                              },
                              [&](const std::string& token) -> Status {
                                saved = true;
                                KMCP_FUZZ_CHECK(!token.empty(), text);
                                return {};
                              }};
  // The callback's constant result keeps a run repeatable from its input alone.
  const cli::SetupChoice choice =
      cli::runSetupDialogue(in, out, store, [] { return int64_t{4242}; });
  // These hold even when the answers run out early or are nonsense.
  KMCP_FUZZ_CHECK(choice.port != 0, text);
  KMCP_FUZZ_CHECK(!choice.host.empty(), text);
  // Checked one way only: a token in the choice without a save passes.
  if (saved) KMCP_FUZZ_CHECK(!choice.ngrokToken.empty(), text);
  return 0;
}
