// Lexical path rules shared by the log, launcher and token-file paths.
#include "support/paths.hpp"

namespace kmcp::paths {
namespace {

bool isSep(char c, char sep) { return c == sep || (sep == '\\' && c == '/'); }

// Length of a leading volume name on Windows: "C:" or "\\host\share".
size_t volumeLength(std::string_view p, char sep) {
  if (sep != '\\') return 0;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  if (p.size() >= 5 && isSep(p[0], sep) && isSep(p[1], sep) && !isSep(p[2], sep) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !isSep(p[n], sep)) ++n;  // host
    if (n + 1 < p.size() && !isSep(p[n + 1], sep)) {
      ++n;
      while (n < p.size() && !isSep(p[n], sep)) ++n;  // share
      return n;
    }
  }
  return 0;
}

std::string toSep(std::string s, char sep) {
  if (sep == '\\')
    for (char& c : s)
      if (c == '/') c = '\\';
  return s;
}

}  // namespace

std::string clean(std::string_view original, char sep) {
  const size_t volLen = volumeLength(original, sep);
  const std::string vol = toSep(std::string(original.substr(0, volLen)), sep);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSep(original[0], sep)) return vol;  // UNC share root
    return vol + ".";
  }
  const bool rooted = isSep(path[0], sep);
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], sep)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], sep))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], sep))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out[w], sep)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !isSep(path[r], sep); ++r) out.push_back(path[r] == '/' ? sep : path[r]);
    }
  }
  if (out.empty()) out = ".";
  out.insert(0, vol);
  return out;
}

std::string join(std::initializer_list<std::string_view> parts, char sep) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined.push_back(sep);
    joined += part;
    any = true;
  }
  if (!any) return "";
  return clean(joined, sep);
}

std::string dir(std::string_view path, char sep) {
  const size_t volLen = volumeLength(path, sep);
  size_t i = path.size();
  while (i > volLen && !isSep(path[i - 1], sep)) --i;
  std::string d = clean(path.substr(volLen, i - volLen), sep);
  return toSep(std::string(path.substr(0, volLen)), sep) + d;
}

}  // namespace kmcp::paths
