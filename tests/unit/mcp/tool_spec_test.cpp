// Tool declarations: the schema and the strict decoder made from one member list, and the binder
// that routes calls to a service object's handler methods.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "mcp/tool_spec.hpp"

namespace kmcp::mcp {
namespace {

namespace asio = boost::asio;

// The target that both the schema and the decoder are tested against. The optional members stay
// empty when their argument is absent or null, which keeps that case distinct from an empty
// object.
struct Input {
  std::string Name;
  std::optional<json::object> Extra;
  std::optional<json::object> Hidden;
  std::optional<json::object> Late;
};

const ToolSpec<Input>& spec() {
  // Static, so the returned reference stays valid for the tests that share it.
  static const ToolSpec<Input> tool{
      .name = "t",
      .description = "D",
      .typeName = "Input",
      .members = {
          textMember("name", &Input::Name, requiredMember("N")),
          objectMember("extra", &Input::Extra, WhenEmpty::Written, optionalMember("E")),
          objectMember("hidden", &Input::Hidden, WhenEmpty::Omitted),
          // Not derived as required: its doc appends it after the derived ones.
          objectMember("late", &Input::Late, WhenEmpty::Omitted, requiredMember("L")),
      }};
  return tool;
}

TEST(ToolSpec, SchemaIsDerivedFromTheMembersThenTheirDocsApplied) {
  const ToolInfo info = spec().info();
  EXPECT_EQ(info.name, "t");
  EXPECT_EQ(info.description, "D");
  // Properties come out sorted by key, but the required list keeps its own order: the derived
  // "name" first, then "late" from its doc. "name" is required on both counts and is still listed
  // once.
  EXPECT_EQ(json::write(info.inputSchema),
            R"({"additionalProperties":{"not":{}},"properties":{)"
            R"("extra":{"additionalProperties":{},"description":"E","type":"object"},)"
            R"("hidden":{"additionalProperties":{},"type":"object"},)"
            R"("late":{"additionalProperties":{},"description":"L","type":"object"},)"
            R"("name":{"description":"N","type":"string"}},)"
            R"("required":["name","late"],"type":"object"})");
  const ToolSpec<json::object> freeForm{.name = "f", .description = "F"};
  EXPECT_EQ(json::write(freeForm.inputSchema()), R"({"additionalProperties":{},"type":"object"})");
}

TEST(ToolSpec, DecodersAreStrictForRecordsAndTakeAnyObjectWhenFreeForm) {
  const auto decode = spec().decoder();
  Input in;
  // "NAME" fills the member declared as "name", so keys match without regard to case. The null for
  // "late" is accepted and leaves it empty.
  ASSERT_TRUE(decode(json::parse(R"({"NAME":"a","hidden":{"x":1},"late":null})").value(), in).ok());
  EXPECT_EQ(in.Name, "a");
  EXPECT_EQ(json::write(*in.Hidden), R"({"x":1})");
  EXPECT_FALSE(in.Late);
  // The messages are compared whole. A wrong type inside a member names the field, while a wrong
  // type at the top names the spec's typeName, here Input.
  struct Case {
    const char* arguments;
    const char* message;
  } cases[] = {
      {R"({"name":"a","other":1})", R"(json: unknown field "other")"},
      {R"({"extra":[]})", R"(json: cannot unmarshal array into field "extra" of type object)"},
      {"7", "json: cannot unmarshal number into value of type Input"},
  };
  for (const auto& c : cases) {
    Input ignored;
    Status s = decode(json::parse(c.arguments).value(), ignored);
    ASSERT_FALSE(s.ok()) << c.arguments;
    EXPECT_EQ(s.error().message, c.message);
  }

  const auto any = ToolSpec<json::object>{.name = "f", .description = "F"}.decoder();
  json::object out;
  ASSERT_TRUE(any(json::parse(R"({"whatever":[1]})").value(), out).ok());
  EXPECT_EQ(json::write(out), R"({"whatever":[1]})");
  // A free-form tool takes any key but still insists on an object; with no typeName given, the
  // message says "object".
  EXPECT_EQ(any(json::parse("[]").value(), out).error().message,
            "json: cannot unmarshal array into value of type object");
}

struct Service {
  std::string tag;
  asio::awaitable<CallToolResult> handle(SessionPtr, CallToolParams<Input> p) {
    // The reply joins the object's tag, the tool name and the decoded argument, so one string
    // shows that all three arrived.
    co_return CallToolResult::text(tag + ":" + p.name + ":" + p.arguments.Name);
  }
};

TEST(ToolBinder, CallsTheBoundMethodOfItsObjectWithDecodedArguments) {
  Service second{"second"};
  ToolBinder<Service> binder(second);
  binder.bind(spec(), &Service::handle);
  std::vector<Tool> tools = binder.take();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].info.name, "t");

  // "late" is missing although the schema lists it as required, and the call still starts: the
  // decoder does not enforce that list.
  const json::value arguments = json::parse(R"({"name":"x"})").value();
  // Decoding happens in start, before any coroutine runs. The null session is fine here because
  // the handler ignores it.
  auto call = tools[0].start(nullptr, std::nullopt, "t", &arguments);
  ASSERT_TRUE(call.ok());
  asio::io_context io;
  std::string text;
  asio::co_spawn(io, std::move(*call), [&](std::exception_ptr e, CallToolResult r) {
    // Rethrowing here carries a handler's exception out of io.run() and into the test.
    if (e) std::rethrow_exception(e);
    text = r.texts.at(0);
  });
  io.run();
  EXPECT_EQ(text, "second:t:x");

  // Bad arguments give an error from start in place of a coroutine, with the decoder's message
  // behind an "unmarshaling: " prefix.
  const json::value wrong = json::parse(R"({"name":1})").value();
  auto refused = tools[0].start(nullptr, std::nullopt, "t", &wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            R"(unmarshaling: json: cannot unmarshal number into field "name" of type string)");
}

}  // namespace
}  // namespace kmcp::mcp
