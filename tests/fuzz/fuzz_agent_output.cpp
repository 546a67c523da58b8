// The tunnel agent's output: JSON log lines on standard output, text on standard error.
#include <string>

#include "fuzz_support.hpp"
#include "tunnel/agent_output.hpp"

using namespace kmcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    (void)tunnel::parseLogLine(line);
    (void)tunnel::classifyStdoutLine(line);
    (void)tunnel::classifyStderrLine(line);
    (void)tunnel::hasErrorCode(line);
    start = end + 1;
  }
  // Redaction leaves no trace of the secret (the first line is the secret). A secret found in
  // the replacement, or one with '<' or '>' (which may form anew where a replacement meets the
  // text around it), is not checked.
  const std::string_view secret = text.substr(0, text.find('\n'));
  const std::string redacted = tunnel::redact(std::string(text), secret);
  if (!secret.empty() && secret.find_first_of("<>") == std::string_view::npos &&
      std::string_view("<redacted>").find(secret) == std::string_view::npos) {
    KMCP_FUZZ_CHECK(redacted.find(secret) == std::string::npos, redacted);
  }
  return 0;
}
