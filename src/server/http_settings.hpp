// HTTP mode's settings from the environment.
#pragma once

#include <string>

#include "support/result.hpp"

namespace kmcp::server {

// The access key of HTTP mode from its variable (cli::kAccessKeyVariable): "" when unset or
// empty; an error (which does not show the key) when it is too short.
Result<std::string> accessKeyFromEnvironment();

}  // namespace kmcp::server
