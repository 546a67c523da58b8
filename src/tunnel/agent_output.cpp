// Arguments, configuration text and output reading for the ngrok agent program.
#include "tunnel/agent_output.hpp"

#include <cctype>
#include <cstdio>

#include "support/text.hpp"

namespace kmcp::tunnel {

std::string yamlQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", b);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string configText(std::string_view authtoken) {
  return "version: \"2\"\n"
         "authtoken: " +
         yamlQuote(authtoken) +
         "\n"
         "update_check: false\n"
         "web_addr: false\n"
         "console_ui: false\n";
}

std::vector<std::string> agentArguments(uint16_t upstreamPort, const std::string& configPath,
                                        const std::string& domain) {
  std::vector<std::string> args = {"http",         "127.0.0.1:" + std::to_string(upstreamPort),
                                   "--config",     configPath,
                                   "--log",        "stdout",
                                   "--log-format", "json"};
  if (!domain.empty()) {
    args.push_back("--url");
    args.push_back(domain);
  }
  return args;
}

namespace {

// Reads the top level of one JSON object; values other than strings are skipped by shape.
class LogLineReader {
 public:
  explicit LogLineReader(std::string_view s) : s_(s) {}

  std::optional<std::map<std::string, std::string>> read() {
    std::map<std::string, std::string> members;
    skipSpace();
    if (!take('{')) return std::nullopt;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        std::string key;
        skipSpace();
        if (!string(&key)) return std::nullopt;
        skipSpace();
        if (!take(':')) return std::nullopt;
        skipSpace();
        if (peek() == '"') {
          std::string value;
          if (!string(&value)) return std::nullopt;
          members[key] = std::move(value);
        } else if (!skipValue(0)) {
          return std::nullopt;
        }
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
      }
    }
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return members;
  }

 private:
  static constexpr int kMaxDepth = 64;

  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n'))
      ++i_;
  }

  bool hex4(uint32_t* v) {
    if (i_ + 4 > s_.size()) return false;
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      *v <<= 4;
      if (c >= '0' && c <= '9') *v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') *v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') *v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A JSON string into *out (nullptr: skip it).
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      char plain = 0;
      switch (e) {
        case '"':
          plain = '"';
          break;
        case '\\':
          plain = '\\';
          break;
        case '/':
          plain = '/';
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' &&
              s_[i_ + 1] == 'u') {
            const size_t back = i_;
            i_ += 2;
            uint32_t lo;
            if (hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = back;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          if (out) text::appendUtf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(plain);
    }
    return false;
  }

  bool skipValue(int depth) {
    if (depth > kMaxDepth) return false;
    const char c = peek();
    if (c == '"') return string(nullptr);
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++i_;
      skipSpace();
      if (take(close)) return true;
      for (;;) {
        skipSpace();
        if (c == '{') {
          if (!string(nullptr)) return false;
          skipSpace();
          if (!take(':')) return false;
          skipSpace();
        }
        if (!skipValue(depth + 1)) return false;
        skipSpace();
        if (take(close)) return true;
        if (!take(',')) return false;
      }
    }
    // Numbers and the literals true, false, null.
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                              s_[i_] == '+' || s_[i_] == '.'))
      ++i_;
    return i_ > start;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::map<std::string, std::string>> parseLogLine(std::string_view line) {
  return LogLineReader(line).read();
}

bool hasErrorCode(std::string_view text) {
  constexpr std::string_view kCode = "ERR_NGROK_";
  for (size_t at = text.find(kCode); at != std::string_view::npos; at = text.find(kCode, at + 1)) {
    const size_t digit = at + kCode.size();
    if (digit < text.size() && std::isdigit(static_cast<unsigned char>(text[digit]))) return true;
  }
  return false;
}

LineVerdict classifyStdoutLine(std::string_view line) {
  line = text::trim(line);
  const auto members = parseLogLine(line);
  if (!members) {
    if (hasErrorCode(line)) return {LineVerdict::kFailed, std::string(line)};
    return {};
  }
  auto get = [&](const char* key) -> std::string {
    const auto it = members->find(key);
    return it == members->end() ? std::string() : it->second;
  };
  const std::string lvl = get("lvl");
  const std::string msg = get("msg");
  const std::string err = get("err");
  if (lvl == "crit" || lvl == "eror" || hasErrorCode(line)) {
    std::string text = msg;
    if (!err.empty()) text = text.empty() ? err : text + ": " + err;
    if (text.empty()) text = std::string(line);
    return {LineVerdict::kFailed, text};
  }
  if (msg == "started tunnel" && !get("url").empty()) return {LineVerdict::kStarted, get("url")};
  return {};
}

LineVerdict classifyStderrLine(std::string_view line) {
  line = text::trim(line);
  if (line.substr(0, 6) == "ERROR:")
    return {LineVerdict::kFailed, std::string(text::trim(line.substr(6)))};
  if (hasErrorCode(line)) return {LineVerdict::kFailed, std::string(line)};
  return {};
}

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  constexpr std::string_view kMark = "<redacted>";
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size()))
    text.replace(at, secret.size(), kMark);
  return text;
}

}  // namespace kmcp::tunnel
