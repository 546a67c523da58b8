// Standard Base64 (RFC 4648 alphabet, "=" padding) for the saved token file.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kmcp::credentials {

// Encodes bytes on one line, padded to a multiple of four characters.
std::string base64Encode(std::string_view bytes);

// Decodes padded Base64, skipping carriage returns and line feeds anywhere. Any other character
// outside the alphabet, or wrong padding, fails with "illegal base64 data at input byte %d"
// (the offset into the text as given, line breaks included).
Result<std::string> base64Decode(std::string_view text);

}  // namespace kmcp::credentials
