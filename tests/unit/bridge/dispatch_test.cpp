/*
 * Checks three steps of handling a message from the host, each on literal JSON with no connection
 * or event loop: sorting a body by kind, turning a response's id into a request key, and reading a
 * completion's params. The first two run tables of input and expected value, and a failure prints
 * the input. The last compares fields and exact error texts, so rewording a message breaks it.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/dispatch.hpp"
#include "json/json.hpp"

using namespace kmcp::bridge;
using Kind = Routed::Kind;

// A string method decides before the id does: tasks.completed with id 4 is still a completion, and
// host.ping with id 4 is ignored. A method of 5 does not count, so that body sorts by its id,
// where even null makes a response. Bare null is ignored like {}, while other non-objects are
// unparsable.
TEST(Dispatch, SortsMessagesByKind) {
  struct Case {
    std::string body;
    Kind kind;
  };
  const Case cases[] = {
      {"", Kind::Unparsable},
      {"not json", Kind::Unparsable},
      {"[1]", Kind::Unparsable},
      {"5", Kind::Unparsable},
      {"\"text\"", Kind::Unparsable},
      {"null", Kind::Ignored},
      {"{}", Kind::Ignored},
      {R"({"method":"tasks.completed","params":{"id":"t"}})", Kind::TaskCompleted},
      {R"({"method":"tasks.completed","id":4,"params":{}})", Kind::TaskCompleted},
      {R"({"method":"host.ping","id":4})", Kind::Ignored},
      {R"({"method":5,"id":4,"result":1})", Kind::Response},
      {R"({"id":null})", Kind::Response},
      {R"({"jsonrpc":"2.0","id":2,"result":{"x":1}})", Kind::Response},
      {R"({"id":2,"error":{"code":1.5,"message":"m"}})", Kind::UnparsableResponse},
      {R"({"result":1})", Kind::Ignored},
  };
  for (const auto& c : cases) {
    const Routed r = sortMessage(c.body);
    EXPECT_EQ(r.kind, c.kind) << c.body;
    if (c.kind == Kind::Unparsable || c.kind == Kind::UnparsableResponse) {
      EXPECT_FALSE(r.error.empty()) << c.body;
    }
  }
}

TEST(Dispatch, RequestIdsFromResponses) {
  struct Case {
    const char* id;
    // A number is cut toward zero, so -3.7 gives -3 and not -4. Anything else gives the name of
    // its type, so the text "2" never matches request 2.
    std::variant<int64_t, std::string> want;
  };
  const Case cases[] = {
      {"7", int64_t{7}},
      {"7.9", int64_t{7}},
      {"2.5", int64_t{2}},
      {"-3.7", int64_t{-3}},
      {"1e2", int64_t{100}},
      {"\"2\"", std::string("string")},
      {"true", std::string("bool")},
      {"null", std::string("<nil>")},
      {"{}", std::string("map[string]interface {}")},
      {"[]", std::string("[]interface {}")},
  };
  for (const auto& c : cases) {
    auto v = kmcp::json::parse(c.id);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(requestIDOf(*v), c.want) << c.id;
  }
}

TEST(Dispatch, CompletionReading) {
  auto read = [](const char* text) {
    auto v = kmcp::json::parse(text);
    // ASSERT_TRUE cannot be used in a lambda that returns a value. A failure here does not stop
    // the next line, so each text must be a JSON object.
    EXPECT_TRUE(v.ok() && v->is_object()) << text;
    return readCompletion(v->get_object());
  };

  // The text has no method, and reading succeeds without it: recognising a completion is
  // sortMessage's part.
  auto full = read(R"({"params":{"id":"t1","status":"failed","output":{"a":1},"error":"boom"}})");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->ID, "t1");
  EXPECT_EQ(full->Status, "failed");
  ASSERT_TRUE(full->Output.has_value());
  ASSERT_TRUE(full->Error.has_value());
  EXPECT_EQ(full->Error->Message, "boom");

  // Members of the wrong kind, and an empty error text, count as absent.
  auto odd = read(R"({"params":{"id":"","status":3,"output":[1],"error":{"message":"x"}}})");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->ID, "");
  EXPECT_EQ(odd->Status, "");
  EXPECT_FALSE(odd->Output.has_value());
  EXPECT_FALSE(odd->Error.has_value());
  EXPECT_FALSE(read(R"({"params":{"id":"t","error":""}})").value().Error.has_value());

  EXPECT_EQ(read(R"({"method":"tasks.completed"})").error().message,
            "[UDS] Invalid notification params");
  EXPECT_EQ(read(R"({"params":[1]})").error().message, "[UDS] Invalid notification params");
  // Unlike status or output, an id of the wrong kind fails the whole reading, just as a missing
  // one does; the empty id above passes.
  EXPECT_EQ(read(R"({"params":{"id":5}})").error().message,
            "[UDS] Missing task ID in notification");
  EXPECT_EQ(read(R"({"params":{}})").error().message, "[UDS] Missing task ID in notification");
}
