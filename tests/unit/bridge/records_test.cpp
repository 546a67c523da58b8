/*
 * Pins the JSON text that bridge records are written as and the rules by which they are read back.
 * The writing tests compare whole strings, so member order, escaping and left-out members count as
 * much as the values. The reading tests turn text into a tree with the local parse helper and hand
 * it to one of the read functions, whose result is checked for ok() before it is used. Texts that
 * must fail are still valid JSON of the wrong shape, so it is the reader and not the parser that
 * has to refuse them.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/types.hpp"
#include "json/json.hpp"

using namespace kmcp::bridge;

namespace {
// A text that does not parse marks the test as failed but still yields a JSON null, so the caller
// runs on without dereferencing an empty result. This also keeps a typo in a case from passing as
// a refused record.
boost::json::value parse(std::string_view text) {
  auto v = kmcp::json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : boost::json::value();
}
}  // namespace

TEST(Records, RequestIsWrittenInFieldOrderWithSortedEscapedParams) {
  auto body =
      writeRequest(7, "tasks.submit", parse(R"({"z":1,"input":{"b":true,"a":"<x>&"},"id":"t"})"));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(
      *body,
      R"({"jsonrpc":"2.0","id":7,"method":"tasks.submit","params":{"id":"t","input":{"a":"\u003cx\u003e\u0026","b":true},"z":1}})");
  // Without params the member is left out altogether, not written as null.
  EXPECT_EQ(writeRequest(1, "x", std::nullopt).value(), R"({"jsonrpc":"2.0","id":1,"method":"x"})");
}

// The submission is written without a tree, byte for byte as the tree of it would be.
TEST(Records, TaskSubmissionIsWrittenAsItsTree) {
  // The id, name and nested input hold characters that need escaping, and the input has unsorted
  // keys at two depths, so a writer that skips either step differs from the tree. A task without
  // input must still carry "input":null.
  for (const bool withInput : {true, false}) {
    ScriptTaskRequest task{"mcp-1-<a>-2", "hello \"w\"", "", std::nullopt};
    if (withInput) task.Input = parse(R"({"z":[1,{"y":2,"x":"&"}],"a":null})").get_object();
    boost::json::object params;
    params["id"] = task.ID;
    params["name"] = task.Name;
    params["type"] = task.Type;
    params["input"] = task.Input ? boost::json::value(*task.Input) : boost::json::value(nullptr);
    params["source"] = "mcp";
    EXPECT_EQ(writeTaskSubmit(9, task),
              writeRequest(9, "tasks.submit", boost::json::value(std::move(params))).value());
  }
}

TEST(Records, ScriptResponseOmitsEmptyOptionalMembers) {
  ScriptResponse s;
  s.Name = "a";
  EXPECT_EQ(writeScriptResponse(s), R"({"name":"a","description":"","type":"","status":""})");
  // An empty schema object is dropped just like an unset one, so the expected text stays the same
  // as before.
  s.InputSchema = boost::json::object{};
  EXPECT_EQ(writeScriptResponse(s), R"({"name":"a","description":"","type":"","status":""})");
  s.Version = "1";
  s.InputSchema = parse(R"({"type":"object"})").get_object();
  s.CreatedAt = "c";
  s.LastRunAt = "l";
  EXPECT_EQ(
      writeScriptResponse(s),
      R"({"name":"a","description":"","type":"","status":"","version":"1","inputSchema":{"type":"object"},"createdAt":"c","lastRunAt":"l"})");
}

TEST(Records, ScriptReadingRules) {
  struct Case {
    const char* json;
    const char* name;  // expected Name, or nullptr when the record must fail
    bool hasSchema = false;
  };
  // A name in another case is accepted, but an exact match wins even when it comes later:
  // "Name":"fold" followed by "name":"exact" gives "exact". Unknown members are ignored, and null
  // leaves a member at its empty default, as does null for the whole record.
  const Case cases[] = {
      {R"({"name":"a","extra":[1,2]})", "a"},
      {R"({"NAME":"upper"})", "upper"},
      {R"({"Name":"fold","name":"exact"})", "exact"},
      {R"({"name":null,"version":null,"inputSchema":null})", ""},
      {R"({"name":"s","inputSchema":{"type":"object"}})", "s", true},
      {"null", ""},
      {R"({"name":5})", nullptr},
      {R"({"name":"a","inputSchema":[1]})", nullptr},
      {R"({"name":"a","createdAt":false})", nullptr},
      {"[]", nullptr},
  };
  for (const auto& c : cases) {
    auto r = readScriptResponse(parse(c.json));
    if (!c.name) {
      EXPECT_FALSE(r.ok()) << c.json;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message;
    EXPECT_EQ(r->Name, c.name) << c.json;
    EXPECT_EQ(r->InputSchema.has_value(), c.hasSchema) << c.json;
  }
}

TEST(Records, ScriptsListReading) {
  // A null, a missing list and an empty list must not be told apart by the caller: they read as
  // success with no scripts.
  for (const char* empty : {"null", "{}", R"({"scripts":null})", R"({"scripts":[]})"}) {
    auto r = readScriptsListResponse(parse(empty));
    ASSERT_TRUE(r.ok()) << empty;
    EXPECT_TRUE(r->Scripts.empty()) << empty;
  }
  auto two = readScriptsListResponse(parse(R"({"Scripts":[{"name":"b"},{"name":"a"}]})"));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->Scripts.size(), 2u);
  // The order of the input is kept, b before a; the reader must not sort by name.
  EXPECT_EQ(two->Scripts[0].Name, "b");
  EXPECT_EQ(two->Scripts[1].Name, "a");
  // One bad entry fails the whole list instead of being skipped.
  for (const char* bad : {"[]", R"({"scripts":[{"name":1}]})", R"({"scripts":{}})"})
    EXPECT_FALSE(readScriptsListResponse(parse(bad)).ok()) << bad;
}

TEST(Records, ResponseReading) {
  auto r = readJSONRPCResponse(parse(R"({"jsonrpc":"2.0","id":3,"result":null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ID, boost::json::value(3));
  // A null result reads the same as a missing one, so has_value() cannot tell the two apart.
  EXPECT_FALSE(r->Result.has_value());
  EXPECT_FALSE(r->Error.has_value());

  // A response holding both result and error is not refused; both are kept and the choice is left
  // to the caller.
  r = readJSONRPCResponse(
      parse(R"({"id":1,"result":{"a":1},"error":{"code":-32000,"message":"m","data":[1]}})"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Result.has_value());
  ASSERT_TRUE(r->Error.has_value());
  EXPECT_EQ(r->Error->Code, -32000);
  EXPECT_EQ(r->Error->Message, "m");

  r = readJSONRPCResponse(parse(R"({"id":1,"error":null})"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Error.has_value());

  // The code must be an integer: 1.5 is not rounded and "1" is not converted.
  for (const char* bad : {R"({"id":1,"error":{"code":1.5}})", R"({"id":1,"error":{"code":"1"}})",
                          R"({"id":1,"error":"text"})", R"({"id":1,"jsonrpc":2})"})
    EXPECT_FALSE(readJSONRPCResponse(parse(bad)).ok()) << bad;
}
