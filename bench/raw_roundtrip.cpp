// raw_roundtrip [--calls N] [--socket PATH]: round trips of tasks.submit frames straight to the
// host (default socket: the program's own, "<TMPDIR>/Kestrion Zirezud.sock"); prints p50 and p99.
#include "raw_roundtrip.hpp"

int main(int argc, char** argv) {
  int calls = 5000;
  const char* tmp = std::getenv("TMPDIR");
  std::string socket = std::string(tmp && *tmp ? tmp : "/tmp") + "/Kestrion Zirezud.sock";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else if (a == "--socket" && i + 1 < argc) socket = argv[++i];
    else bench::die("usage: raw_roundtrip [--calls N] [--socket PATH]");
  }
  long id = 0;
  bench::rawRoundTrips(socket, std::min(calls, 200), id);  // warm-up
  const auto v = bench::rawRoundTrips(socket, calls, id);
  std::printf("raw round trip over %d calls: p50 %.1f us, p99 %.1f us\n", calls,
              bench::percentile(v, 0.5) * 1e6, bench::percentile(v, 0.99) * 1e6);
}
