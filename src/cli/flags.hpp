// A flag set with Go flag-package semantics: one or two dashes, "=" values, booleans that never
// take the next argument, base-prefixed integers, parsing stops at the first non-flag.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kmcp::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void addBool(const std::string& name, const std::string& usage);
  void addInt(const std::string& name, const std::string& usage);
  void addString(const std::string& name, const std::string& usage);

  // Parses the arguments after the program path. On error returns the message (one line,
  // without the usage listing); values set before the error stay set.
  std::optional<std::string> parse(const std::vector<std::string>& args);

  bool getBool(const std::string& name) const;
  int64_t getInt(const std::string& name) const;
  const std::string& getString(const std::string& name) const;

  // "Usage of <name>:\n" and one entry per flag in name order.
  std::string usage() const;

 private:
  enum class Kind { Bool, Int, String };
  struct Flag {
    Kind kind;
    std::string usage;
    bool b = false;
    int64_t i = 0;
    std::string s;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
};

// Go's strconv.ParseInt(s, 0, 64): decimal, 0x/0o/0b or leading-zero octal, optional sign,
// single underscores between digits. Errors: "parse error" for any text that is not such an
// integer, else "value out of range" when it does not fit.
std::optional<int64_t> parseInt(const std::string& s, std::string& error);
// Go's strconv.ParseBool.
std::optional<bool> parseBool(const std::string& s);

}  // namespace kmcp::cli
