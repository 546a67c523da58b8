// The JSON layer: Boost.JSON's parser and tree (compiled here, once), our writer and text forms.
#include "json/json.hpp"

#include <boost/json/src.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "json/record.hpp"
#include "support/text.hpp"

namespace kmcp::json {

Result<value> parse(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  value v = boost::json::parse(text, ec, {}, options);
  if (ec) return Error{ec.message()};
  return v;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

void writeValue(std::string& out, const value& v);

void writeObject(std::string& out, const object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out.push_back('{');
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out.push_back(',');
    first = false;
    writeString(out, kv->key());
    out.push_back(':');
    writeValue(out, kv->value());
  }
  out.push_back('}');
}

void writeValue(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += formatNumber(toDouble(v));
      break;
    case boost::json::kind::string:
      writeString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        writeValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      writeObject(out, v.get_object());
      break;
  }
}

// Shortest round-trip digits of d in the given form.
std::string toChars(double d, std::chars_format form) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, form);
  return std::string(buf, end);
}

}  // namespace

double toDouble(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    default:
      return 0;
  }
}

std::string formatNumber(double d) {
  if (!std::isfinite(d)) return "null";
  const double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return toChars(d, std::chars_format::fixed);
  std::string s = toChars(d, std::chars_format::scientific);
  // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
  const size_t n = s.size();
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t len = 0;
    const int32_t cp = text::decodeUtf8(s, i, len);
    if (cp < 0) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

void writeTo(std::string& out, const value& v) { writeValue(out, v); }

std::string write(const value& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

std::string goFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // %g with the shortest digits: exponent form when the exponent is below -4 or at least 6.
  std::string sci = toChars(d, std::chars_format::scientific);
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  return toChars(d, std::chars_format::fixed);
}

namespace {

void appendGoValue(std::string& out, const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += goFloat(toDouble(v));
      break;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        appendGoValue(out, item);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out.push_back(':');
        appendGoValue(out, kv->value());
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace

std::string goValue(const value& v) {
  std::string out;
  appendGoValue(out, v);
  return out;
}

// ---- Writer ----

void Writer::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}

Writer& Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}

Writer& Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  writeString(out_, name);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  writeString(out_, s);
  return *this;
}

Writer& Writer::integer(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::tree(const value& v) {
  beforeValue();
  writeValue(out_, v);
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

// ---- record reading ----

std::string_view kindName(const value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error typeError(const value& got, std::string_view path, std::string_view type) {
  return Error{"json: cannot unmarshal " + std::string(kindName(got)) + " into field " +
               text::quote(path) + " of type " + std::string(type)};
}

Result<std::int64_t> toInt64(const value& v, const std::string& path) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  if (v.is_number()) {
    return Error{"json: cannot unmarshal number " + formatNumber(toDouble(v)) + " into field " +
                 text::quote(path) + " of type int64"};
  }
  return typeError(v, path, "int64");
}

}  // namespace kmcp::json
