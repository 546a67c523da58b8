// Publishes a local HTTP port through an ngrok tunnel by running the ngrok agent program
// (`ngrok`, found on PATH) as a child process that forwards the public endpoint to that port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "support/result.hpp"

namespace kmcp::tunnel {

// Fixed in the product; tests shorten them.
struct AgentTimeouts {
  // From starting the agent until it reports the tunnel.
  std::chrono::milliseconds start{std::chrono::seconds(60)};
  // After the agent's first error line: time for the rest of its error text and its own exit.
  std::chrono::milliseconds errorGrace{std::chrono::seconds(2)};
  // Between asking the agent to end and killing it.
  std::chrono::milliseconds stopGrace{std::chrono::seconds(2)};
};

struct AgentOptions {
  std::string authtoken;      // never on a command line, in the environment or in an error text
  std::string domain;         // endpoint URL passed verbatim ("" = the service assigns one)
  uint16_t upstreamPort = 0;  // the local HTTP server on 127.0.0.1
  AgentTimeouts timeouts;
};

// One running agent. It never outlives this program, and is stopped when this object goes.
class NgrokAgent {
 public:
  // Starts the agent and blocks until it reports its endpoint or fails. Errors:
  // "failed to create ngrok agent: %v" when the agent cannot be found or started, and
  // "failed to create ngrok listener: %v" with the agent's own error text (the token replaced by
  // "<redacted>") when it starts but does not come up; the agent is then stopped.
  static Result<std::unique_ptr<NgrokAgent>> start(AgentOptions options);
  ~NgrokAgent();
  NgrokAgent(const NgrokAgent&) = delete;
  NgrokAgent& operator=(const NgrokAgent&) = delete;

  // The public endpoint URL that the agent reported.
  const std::string& url() const;

  // Called once, on a private thread, if the agent ends by itself after start() succeeded (never
  // after stop()), with an error text that holds no token. Called at once when that has already
  // happened. The callback must not call stop() or destroy the agent: post to your own loop.
  void onExit(std::function<void(const std::string& error)> callback);

  // Ends the agent and removes its configuration file; idempotent.
  void stop();

  struct Impl;

 private:
  explicit NgrokAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kmcp::tunnel
