// Typed record reading: a record declares a table of fields, and readRecord fills it from a
// tree with the lenient rules peers expect (exact name first, else any letter case; unknown
// members ignored unless strict; null leaves a field empty; a wrong type fails the record).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "support/text.hpp"

namespace kmcp::json {

// "string", "number", "bool", "array", "object" or "null": the JSON kind in messages.
std::string_view kindName(const value& v);

// "json: cannot unmarshal <kind> into field "<path>" of type <type>".
Error typeError(const value& got, std::string_view path, std::string_view type);

template <class R>
struct Field {
  std::string_view name;
  // Fills the field from a member that is not null; `path` names the member in messages.
  std::function<Status(R& record, const value& member, const std::string& path)> read;
};

struct ReadOptions {
  // Refuse members that no field takes (tool arguments); peers' records ignore them.
  bool rejectUnknown = false;
};

// Fills `out` from `v`. A null `v` leaves the record as it is; anything but an object fails.
template <class R>
Status readRecord(const value& v, R& out, std::span<const Field<R>> fields,
                  std::string_view typeName, ReadOptions options = {},
                  const std::string& pathPrefix = {}) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Error{"json: cannot unmarshal " + std::string(kindName(v)) + " into value of type " +
                 std::string(typeName)};
  }
  // Members are applied in document order, so a later member for the same field wins.
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    const Field<R>* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (text::equalFold(f.name, key)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr) {
      if (options.rejectUnknown) return Error{"json: unknown field " + text::quote(key)};
      continue;
    }
    if (member.value().is_null()) continue;
    if (Status s = field->read(out, member.value(), pathPrefix + std::string(field->name)); !s) {
      return s;
    }
  }
  return {};
}

// The field kinds records use. Each takes a pointer to the member of R it fills.

template <class R>
Field<R> textField(std::string_view name, std::string R::*member) {
  return {name, [member](R& r, const value& v, const std::string& path) -> Status {
            if (!v.is_string()) return typeError(v, path, "string");
            r.*member = std::string(v.get_string());
            return {};
          }};
}

template <class R>
Field<R> boolField(std::string_view name, bool R::*member) {
  return {name, [member](R& r, const value& v, const std::string& path) -> Status {
            if (!v.is_bool()) return typeError(v, path, "bool");
            r.*member = v.get_bool();
            return {};
          }};
}

// A whole number that fits in 64 bits; a fractional or exponent-form number fails.
Result<std::int64_t> toInt64(const value& v, const std::string& path);

template <class R>
Field<R> int64Field(std::string_view name, std::int64_t R::*member) {
  return {name, [member](R& r, const value& v, const std::string& path) -> Status {
            auto n = toInt64(v, path);
            if (!n) return n.error();
            r.*member = *n;
            return {};
          }};
}

// Any JSON value, kept as a tree.
template <class R>
Field<R> anyField(std::string_view name, std::optional<value> R::*member) {
  return {name, [member](R& r, const value& v, const std::string&) -> Status {
            r.*member = v;
            return {};
          }};
}

// A free-form JSON object (string keys, any values).
template <class R>
Field<R> objectField(std::string_view name, std::optional<object> R::*member) {
  return {name, [member](R& r, const value& v, const std::string& path) -> Status {
            if (!v.is_object()) return typeError(v, path, "object");
            r.*member = v.get_object();
            return {};
          }};
}

// A nested record, absent when the member is missing or null.
template <class R, class S>
Field<R> recordField(std::string_view name, std::optional<S> R::*member,
                     std::span<const Field<S>> fields, std::string_view typeName) {
  return {name,
          [member, fields, typeName](R& r, const value& v, const std::string& path) -> Status {
            if (!v.is_object()) return typeError(v, path, typeName);
            S inner{};
            if (Status s = readRecord(v, inner, fields, typeName, {}, path + "."); !s) return s;
            r.*member = std::move(inner);
            return {};
          }};
}

// A list of records; a null element stays an empty record.
template <class R, class S>
Field<R> listField(std::string_view name, std::vector<S> R::*member,
                   std::span<const Field<S>> fields, std::string_view typeName) {
  return {name,
          [member, fields, typeName](R& r, const value& v, const std::string& path) -> Status {
            if (!v.is_array()) return typeError(v, path, "[]" + std::string(typeName));
            std::vector<S> list;
            list.reserve(v.get_array().size());
            for (const auto& item : v.get_array()) {
              S inner{};
              if (!item.is_null() && !item.is_object()) return typeError(item, path, typeName);
              if (Status s = readRecord(item, inner, fields, typeName, {}, path + "."); !s) {
                return s;
              }
              list.push_back(std::move(inner));
            }
            r.*member = std::move(list);
            return {};
          }};
}

}  // namespace kmcp::json
