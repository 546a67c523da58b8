// The safe PATH search: which folders a PATH value offers, by Windows or POSIX rules.
#include "support/process.hpp"

#include "support/paths.hpp"
#include "support/text.hpp"

namespace kmcp::process {
namespace {

bool isAbsolute(std::string_view p, char sep) {
  if (sep != '\\') return !p.empty() && p[0] == '/';
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  const bool drive = p.size() >= 3 &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && isSep(p[2]);
  const bool share = p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]);
  return drive || share;
}

// The entries of a PATH value. On Windows quotes protect a ';' inside a folder name.
std::vector<std::string> splitList(std::string_view list, char sep) {
  const char listSep = sep == '\\' ? ';' : ':';
  std::vector<std::string> entries;
  std::string entry;
  bool quoted = false;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == listSep && !quoted)) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else if (sep == '\\' && list[i] == '"') {
      quoted = !quoted;
    } else {
      entry.push_back(list[i]);
    }
  }
  return entries;
}

}  // namespace

std::vector<std::string> searchFolders(std::string_view pathList, std::string_view ownDir,
                                       char sep) {
  const std::string own = ownDir.empty() ? std::string() : paths::clean(ownDir, sep);
  auto isOwn = [&](const std::string& dir) {
    if (own.empty()) return false;
    return sep == '\\' ? text::equalFold(dir, own) : dir == own;
  };
  std::vector<std::string> folders;
  for (const std::string& entry : splitList(pathList, sep)) {
    if (!isAbsolute(entry, sep)) continue;
    std::string dir = paths::clean(entry, sep);
    if (!isOwn(dir)) folders.push_back(std::move(dir));
  }
  return folders;
}

std::optional<std::string> findProgramOnPath(
    std::string_view pathList, std::string_view name, std::string_view ownDir, char sep,
    const std::function<bool(const std::string&)>& isProgram) {
  for (const std::string& dir : searchFolders(pathList, ownDir, sep)) {
    std::string candidate = paths::join({dir, name}, sep);
    if (isProgram(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace kmcp::process
