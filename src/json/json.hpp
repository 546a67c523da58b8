// The one JSON layer for peers: parsing with a deep nesting limit, the writer with the exact
// output rules (key order, escapes, number forms), a streaming writer for typed records, and
// the "%v" text form of trees used in log lines.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace kmcp::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Schemas and script outputs nest deeply; peers accept this many levels, so must we.
inline constexpr std::size_t kMaxDepth = 10000;

// Memory for the tree of one message: its nodes are taken in turn from a few blocks (the first
// one allocated together with the resource) and handed back all at once, when the last value
// that uses the storage is gone. Moved and copied parts of the tree keep using it (a copy of a
// part is made in the same blocks), so such a tree is for a message that one thread at a time
// handles and then drops: a part kept long after its message keeps the whole message's memory,
// and a tree kept for good grows with every copy made of it. Blocks grow to a bound, so a large
// tree wastes little.
boost::json::storage_ptr messageStorage();

// Parses exactly one JSON value (white space around it allowed) into the default storage.
// Invalid UTF-8 inside strings is kept as is and written as U+FFFD later. Numbers with a
// fraction or exponent are converted exactly (correctly rounded), so they are written back with
// the digits they came with. Each thread parses with a parser of its own, kept between calls.
Result<value> parse(std::string_view text);
// The same into a messageStorage() of its own: for a message that is handled and dropped.
Result<value> parseMessage(std::string_view text);

// Splits a stream into JSON values, one at a time, with the rules of parse(), each value in a
// messageStorage() of its own as parseMessage() makes.
//   n = p.writeSome(data, size, ec); if (p.done()) { v = p.release(); p.reset(); }
class StreamParser {
 public:
  StreamParser();
  ~StreamParser();
  StreamParser(const StreamParser&) = delete;
  StreamParser& operator=(const StreamParser&) = delete;

  // Consumes bytes up to the end of the current value; returns how many. Sets ec on bad input.
  std::size_t writeSome(const char* data, std::size_t size, boost::system::error_code& ec);
  bool done() const;
  // The completed value (only when done()).
  value release();
  // Ready for the next value.
  void reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes a tree compactly: object members in ascending byte order of keys, every number as a
// double in its shortest round-trip form (see formatNumber).
std::string write(const value& v);
// The same for an object, which is not copied into a value first.
std::string write(const object& o);
void writeTo(std::string& out, const value& v);

// Appends a quoted JSON string: <, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped,
// control characters as \n \r \t or \u00XX, invalid UTF-8 as \ufffd.
void writeString(std::string& out, std::string_view s);

// A double as JSON number text: plain decimal for 1e-6 <= |x| < 1e21 (and zero), exponent
// form otherwise ("1e+21", "1e-7"). Non-finite values cannot be written and become null.
std::string formatNumber(double d);

// The number of a tree as a double, whatever its stored kind (int64, uint64, double).
double toDouble(const value& v);

// The default text form of a tree value as log lines print it: objects as "map[k:v ...]"
// with sorted keys, arrays as "[a b]", strings unquoted, null as "<nil>", numbers as
// shortest %g floats ("42", "3.5", "1e+06", "1e+21").
std::string goValue(const value& v);
// The same, appended to `out`.
void appendGoValue(std::string& out, const value& v);
// The same for an object, which is not copied into a value first.
void appendGoValue(std::string& out, const object& o);
// A double as that text form prints it.
std::string goFloat(double d);

// Streams one record (or list) in declaration order. The caller decides which members to
// leave out; commas and colons are placed automatically.
//   Writer w; w.beginObject().key("jsonrpc").string("2.0").key("id").integer(1).endObject();
class Writer {
 public:
  // Room for a typical message up front, so that it does not grow a few bytes at a time.
  Writer() { out_.reserve(kTypicalMessage); }

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);
  Writer& string(std::string_view s);
  Writer& integer(std::int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // A generic tree written by the rules of write().
  Writer& tree(const value& v);
  // An object as it stands (as a value it would first be copied).
  Writer& tree(const object& o);
  // Text that is already one complete JSON value.
  Writer& raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  static constexpr std::size_t kTypicalMessage = 512;
  void beforeValue();
  std::string out_;
  bool needComma_ = false;
};

}  // namespace kmcp::json
