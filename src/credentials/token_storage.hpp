// The saved tunnel authtoken: one file in the roaming application-data folder, sealed with the
// machine key so that a copy taken elsewhere does not open.
#pragma once

#include <string>

#include "support/result.hpp"

namespace kmcp::credentials {

// <APPDATA or USERPROFILE\AppData\Roaming>\Kestrion Zirezud\.ngrok_token, computed on every call.
std::string getTokenPath();

// Seals and writes the token. The file is replaced whole (a new file renamed over the old one),
// so a failed save leaves the previous token readable.
Status saveNgrokToken(const std::string& token);

// Reads and opens the saved token; "no saved token found" when there is no file.
Result<std::string> loadNgrokToken();

}  // namespace kmcp::credentials
