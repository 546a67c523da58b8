// POSIX terminal: echo off for a secret, set back however the program ends meanwhile.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <iterator>

#include "support/console.hpp"

namespace kmcp::console {
namespace {

termios gFound;
std::atomic<bool> gHidden{false};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction gFoundActions[std::size(kEndingSignals)];

// A signal that ends the program while the echo is off: set the terminal back, then end as the
// signal would have (tcsetattr is async-signal-safe).
void onEndingSignal(int sig) {
  if (gHidden.exchange(false)) tcsetattr(STDIN_FILENO, TCSANOW, &gFound);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void prepare() {}

void binaryInput() {}

bool hideInput() {
  termios t;
  if (gHidden || tcgetattr(STDIN_FILENO, &t) != 0) return false;
  gFound = t;
  struct sigaction action = {};
  action.sa_handler = onEndingSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    sigaction(kEndingSignals[i], nullptr, &gFoundActions[i]);
    // A signal the program was told to ignore stays ignored.
    if (gFoundActions[i].sa_handler != SIG_IGN) sigaction(kEndingSignals[i], &action, nullptr);
  }
  gHidden = true;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSANOW: answers typed ahead stay to be read.
  if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) return true;
  showInput();
  return false;
}

void showInput() {
  if (!gHidden) return;
  // The terminal first: a signal arriving in between then finds it set back already.
  tcsetattr(STDIN_FILENO, TCSANOW, &gFound);
  gHidden = false;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i)
    sigaction(kEndingSignals[i], &gFoundActions[i], nullptr);
}

void finish(int) { showInput(); }

}  // namespace kmcp::console
