// Lexical path joining and cleaning with a chosen separator; pure, so Windows rules test on Linux.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "support/platform.hpp"

namespace kmcp::paths {

// Cleans a path lexically: repeated separators collapse, "." elements go, ".." removes the
// element before it (and stays at the root), a trailing separator goes, "" becomes ".".
// With '\\' as separator, '/' counts as a separator too and a volume ("C:", "\\host\share")
// is kept in front.
std::string clean(std::string_view path, char sep = platform::kSeparator);

// Joins the non-empty parts with the separator and cleans the result; all parts empty gives "".
std::string join(std::initializer_list<std::string_view> parts, char sep = platform::kSeparator);

// Everything before the last separator (cleaned); "." when there is none.
std::string dir(std::string_view path, char sep = platform::kSeparator);

}  // namespace kmcp::paths
