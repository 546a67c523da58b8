// Typed record reading: name matching, nulls, unknown members and type mismatches.
#include <gtest/gtest.h>

#include "json/record.hpp"

namespace kmcp::json {
namespace {

struct Inner {
  std::string Message;
  std::int64_t Code = 0;
};
// The names given here also form the paths in error messages: a bad Code inside Outer's Error is
// reported as "error.code", whatever case the document used.
const Field<Inner> kInnerFields[] = {
    int64Field<Inner>("code", &Inner::Code),
    textField<Inner>("message", &Inner::Message),
};

struct Outer {
  std::string Name;
  bool Flag = false;
  std::optional<value> Any;
  std::optional<object> Obj;
  std::optional<Inner> Error;
  std::vector<Inner> List;
};
// Each row ties a JSON name to a member. The two nested rows also take the Inner table and the
// type name that messages print, as in "of type Inner".
const Field<Outer> kOuterFields[] = {
    textField<Outer>("name", &Outer::Name),
    boolField<Outer>("flag", &Outer::Flag),
    anyField<Outer>("any", &Outer::Any),
    objectField<Outer>("obj", &Outer::Obj),
    recordField<Outer, Inner>("error", &Outer::Error, kInnerFields, "Inner"),
    listField<Outer, Inner>("list", &Outer::List, kInnerFields, "Inner"),
};

// Parse errors and record errors come back through the same Result, so a test can compare the
// message either way. The record is returned once readRecord has succeeded, so a half-filled one
// never reaches a test.
Result<Outer> read(std::string_view text, ReadOptions options = {}) {
  auto v = parse(text);
  if (!v) return v.error();
  Outer out;
  if (Status s = readRecord<Outer>(*v, out, kOuterFields, "Outer", options); !s) return s.error();
  return out;
}

TEST(JsonRecord, FillsFieldsByExactOrCaseInsensitiveName) {
  // "NAME", "Code" and "MESSAGE" match by folded case. "data" and "other" belong to no field and
  // are skipped, since the default options don't refuse them.
  auto r = read(R"({"NAME":"n","Flag":true,"any":[1],"obj":{"k":"v"},
                    "error":{"Code":-32601,"MESSAGE":"m","data":1},
                    "list":[{"code":1},null],"other":{"ignored":true}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->Name, "n");
  EXPECT_TRUE(r->Flag);
  EXPECT_EQ(write(*r->Any), "[1]");
  EXPECT_EQ(write(*r->Obj), R"({"k":"v"})");
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, -32601);
  EXPECT_EQ(r->Error->Message, "m");
  // A null list element still takes its place, as a default Inner with Code 0.
  ASSERT_EQ(r->List.size(), 2u);
  EXPECT_EQ(r->List[0].Code, 1);
  EXPECT_EQ(r->List[1].Code, 0);
}

TEST(JsonRecord, MembersApplyInDocumentOrder) {
  // Both members match the same field, so the second overwrites the first.
  auto r = read(R"({"Name":"folded","name":"exact"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "exact");
  r = read(R"({"nAmE":"only folded"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "only folded");
}

TEST(JsonRecord, NullLeavesFieldsEmpty) {
  auto r = read(R"({"name":null,"any":null,"obj":null,"error":null,"list":null})");
  ASSERT_TRUE(r.ok());
  // Null counts as absent for each kind of field: the string keeps its default, and even Any stays
  // empty instead of holding a JSON null.
  EXPECT_EQ(r->Name, "");
  EXPECT_FALSE(r->Any.has_value());
  EXPECT_FALSE(r->Obj.has_value());
  EXPECT_FALSE(r->Error.has_value());
  EXPECT_TRUE(r->List.empty());
  EXPECT_TRUE(read("null").ok());
}

TEST(JsonRecord, WrongTypeFailsTheWholeRecordNamingTheMember) {
  // List indexes don't appear in the path ("list.message"). 1e2 is refused although its value,
  // 100, is whole and in range. 9223372036854775808 is one past the int64 maximum, and the message
  // shows it rounded as a double.
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {R"({"name":5})", R"(json: cannot unmarshal number into field "name" of type string)"},
      {R"({"flag":"yes"})", R"(json: cannot unmarshal string into field "flag" of type bool)"},
      {R"({"obj":[]})", R"(json: cannot unmarshal array into field "obj" of type object)"},
      {R"({"error":{"code":1.5}})",
       R"(json: cannot unmarshal number 1.5 into field "error.code" of type int64)"},
      {R"({"error":{"code":1e2}})",
       R"(json: cannot unmarshal number 100 into field "error.code" of type int64)"},
      {R"({"error":{"code":"1"}})",
       R"(json: cannot unmarshal string into field "error.code" of type int64)"},
      {R"({"error":{"code":9223372036854775808}})",
       R"(json: cannot unmarshal number 9223372036854776000 into field "error.code" of type int64)"},
      {R"({"error":"text"})", R"(json: cannot unmarshal string into field "error" of type Inner)"},
      {R"({"list":[{"message":false}]})",
       R"(json: cannot unmarshal bool into field "list.message" of type string)"},
      {R"({"list":[3]})", R"(json: cannot unmarshal number into field "list" of type Inner)"},
      {R"([])", R"(json: cannot unmarshal array into value of type Outer)"},
      {R"("x")", R"(json: cannot unmarshal string into value of type Outer)"},
  };
  for (const auto& c : cases) {
    auto r = read(c.in);
    // Stops here when a read unexpectedly succeeds, because the next line needs an error to look
    // at.
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(JsonRecord, StrictReadingRefusesUnknownMembers) {
  auto r = read(R"({"name":"n","extra":1})", {.rejectUnknown = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, R"(json: unknown field "extra")");
  // A name that matches by folded case is a known member, so strict reading accepts it.
  EXPECT_TRUE(read(R"({"NAME":"n"})", {.rejectUnknown = true}).ok());
}

}  // namespace
}  // namespace kmcp::json
