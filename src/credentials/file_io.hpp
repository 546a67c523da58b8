// The few file operations the token file needs, once per platform.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kmcp::credentials::fileio {

// Whether the status query says the file (or a folder on its path) does not exist.
bool isMissing(const std::string& path);

// The whole file; files over maxBytes are refused.
Result<std::string> readAll(const std::string& path, size_t maxBytes);

// Writes data to a new file beside path (permission bits mode on POSIX), flushes it to disk and
// renames it over path. On failure path is untouched and the new file removed.
Status replaceAtomically(const std::string& path, std::string_view data, unsigned mode);

}  // namespace kmcp::credentials::fileio
