// The agent process's start options, the same on every platform.
#include "tunnel/agent_process.hpp"

namespace kmcp::tunnel {

process::SpawnOptions spawnOptions(const std::vector<std::string>& args,
                                   const std::vector<std::string>& dropEnv) {
  process::SpawnOptions options;
  options.args = args;
  options.output = process::Stream::kPipe;
  options.error = process::Stream::kPipe;
  options.dropEnv = dropEnv;
  options.lifetime = process::Lifetime::kBoundToUs;
  return options;
}

}  // namespace kmcp::tunnel
