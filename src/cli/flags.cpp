// Go-compatible flag parsing and the generic usage listing.
#include "cli/flags.hpp"

#include "support/text.hpp"

namespace kmcp::cli {

// Stores named flags in a map, fills them from an argument list and lists them as usage text. The
// add methods create entries with a false, zero or empty value, parse overwrites those values
// through parseBool and parseInt, and the getters read them back. Register a flag before parsing
// or reading it: parse reports an unknown name as an error, and the getters use at(), which throws
// std::out_of_range. Adding a name again replaces its entry and resets its value.
void FlagSet::addBool(const std::string& name, const std::string& usage) {
  flags_[name] = Flag{Kind::Bool, usage, false, 0, {}};
}
void FlagSet::addInt(const std::string& name, const std::string& usage) {
  flags_[name] = Flag{Kind::Int, usage, false, 0, {}};
}
void FlagSet::addString(const std::string& name, const std::string& usage) {
  flags_[name] = Flag{Kind::String, usage, false, 0, {}};
}

bool FlagSet::getBool(const std::string& name) const { return flags_.at(name).b; }
int64_t FlagSet::getInt(const std::string& name) const { return flags_.at(name).i; }
const std::string& FlagSet::getString(const std::string& name) const { return flags_.at(name).s; }

// Matches these exact spellings only; "tRUE" and an empty string give nullopt, which parse turns
// into an error.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

namespace {

// Go's underscoreOK: underscores only between digits (or after a base prefix).
bool underscoresOK(const std::string& s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) i = 1;
  bool hex = false;
  // i never exceeds s.size(), so the unsigned subtraction cannot wrap, even for an empty text or a
  // lone sign.
  if (s.size() - i >= 2 && s[i] == '0') {
    const char c = static_cast<char>(s[i + 1] | 0x20);
    if (c == 'b' || c == 'o' || c == 'x') {
      hex = c == 'x';
      i += 2;
      // The prefix counts as a digit, so an underscore may follow it directly, as in "0x_1F".
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    const char lc = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lc >= 'a' && lc <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::optional<int64_t> parseInt(const std::string& input, std::string& error) {
  // Preset so that the early returns need not set it; only the overflow exit replaces it, and
  // success clears it.
  error = "parse error";
  std::string_view s = input;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  // A prefix counts only with something after it. "0x" falls to base 8 and fails on 'x', while a
  // plain "0" leaves no digits to read and yields 0. "010" is 8.
  if (s[0] == '0') {
    const char c = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (c == 'b') base = 2, s.remove_prefix(2);
    else if (c == 'o') base = 8, s.remove_prefix(2);
    else if (c == 'x') base = 16, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // The magnitude is built unsigned, and a negative number may reach 2^63, one more than a
  // positive one.
  const uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool underscores = false;
  // The range matters only for a text that is an integer, so an overflow is reported only once
  // the whole text has been read as one.
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const char lc = static_cast<char>(c | 0x20);
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (lc >= 'a' && lc <= 'z') d = lc - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests value * base + d > limit without computing the product, which could wrap. For
    // 9223372036854775808 the last step compares 922337203685477580 with (limit - 8) / 10 =
    // 922337203685477579 and overflows; with a minus sign the limit is one higher, the quotient
    // equals the value, and it fits.
    if (overflow || value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores && !underscoresOK(input)) return std::nullopt;
  if (overflow) {
    error = "value out of range";
    return std::nullopt;
  }
  error.clear();
  // 2^63 has no positive int64_t counterpart to negate, so INT64_MIN is returned directly.
  if (neg) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

std::optional<std::string> FlagSet::parse(const std::vector<std::string>& argv) {
  size_t k = 0;
  while (k < argv.size()) {
    const std::string& s = argv[k];
    // A lone "-" or a word without a dash ends parsing successfully, and whatever follows it is
    // left unread.
    if (s.size() < 2 || s[0] != '-') return std::nullopt;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return std::nullopt;  // "--" ends the flags
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return "bad flag syntax: " + s;
    ++k;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=' only: "--host=a=b" gives the value "a=b", and "--host=" gives an
    // empty value that still counts as supplied.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) return "flag provided but not defined: -" + name;
    Flag& f = it->second;
    // A boolean takes a value only through '='. In "--stdio false" the flag becomes true and
    // "false" then ends parsing as a non-flag.
    if (f.kind == Kind::Bool) {
      if (hasValue) {
        const auto b = parseBool(value);
        if (!b)
          return "invalid boolean value " + text::quote(value) + " for -" + name + ": parse error";
        f.b = *b;
      } else {
        f.b = true;
      }
      continue;
    }
    // The next argument is taken whatever it looks like, so "--host --stdio" sets host to
    // "--stdio".
    if (!hasValue && k < argv.size()) {
      value = argv[k++];
      hasValue = true;
    }
    if (!hasValue) return "flag needs an argument: -" + name;
    if (f.kind == Kind::String) {
      f.s = value;
    } else {
      std::string err;
      const auto v = parseInt(value, err);
      if (!v) return "invalid value " + text::quote(value) + " for flag -" + name + ": " + err;
      f.i = *v;
    }
  }
  return std::nullopt;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string entry = "  -" + name;
    if (f.kind == Kind::Int) entry += " int";
    if (f.kind == Kind::String) entry += " string";
    // Only a boolean with a one-letter name is this short ("  -h" is 4 characters), so its
    // description stays on the same line; other entries put it on the next.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += f.usage;
    out += entry + "\n";
  }
  return out;
}

}  // namespace kmcp::cli
