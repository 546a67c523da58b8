// The console dialogue that asks for the HTTP settings when the program starts without arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kmcp::cli {

// What the dialogue chose for HTTP mode (no reserved domain can be given here).
struct SetupChoice {
  std::string host;
  int64_t port = 0;        // never 0
  std::string ngrokToken;  // empty: no tunnel
};

// The saved-token store the dialogue offers and fills.
struct TokenStore {
  std::function<Result<std::string>()> load;
  std::function<Status(const std::string&)> save;
};

// Keeps the token off the screen while it is typed. `hide` turns the echo of typed answers off
// and returns false, changing nothing, when the answers do not come from a console or terminal;
// `show` turns it back on after a `hide` that returned true.
struct HiddenTyping {
  std::function<bool()> hide;
  std::function<void()> show;
};

// Runs the dialogue: prompts to out, answers from in (read as bytes, one word per prompt).
// randomPort supplies the port when the answer gives none.
SetupChoice runSetupDialogue(std::istream& in, std::ostream& out, const TokenStore& store,
                             const std::function<int64_t()>& randomPort,
                             const HiddenTyping& hidden = {});

// The number at the start of a port answer: an optional sign and decimal digits; nullopt when
// there is none or it does not fit 64 bits.
std::optional<int64_t> parsePortAnswer(std::string_view answer);

}  // namespace kmcp::cli
