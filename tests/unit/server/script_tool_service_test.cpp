// The tool catalogue as clients see it, and the handler answers that need no host application.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <regex>

#include "mcp/server.hpp"
#include "server/script_tool_service.hpp"
#include "testing/log_capture.hpp"
#include "testing/send_to_session.hpp"

namespace kmcp::server {
namespace {

namespace asio = boost::asio;

// Collects what the engine sends of its own accord. Replies obtained through call() are returned
// as strings and do not land here, which the notice test relies on when it expects sent to be
// empty after several calls.
struct Recorder : mcp::Outlet {
  std::vector<std::string> sent;
  void send(std::string message) override { sent.push_back(std::move(message)); }
};

// Drives a ScriptToolService through one initialized session, without any transport. By default
// the service has no UDS client, so each tool call that decodes ends in the same "not initialized"
// answer; the derived fixture supplies a client to get past that point.
class ServiceTest : public ::testing::Test {
 protected:
  // gtest needs a default constructor, which the default argument provides; the derived fixture
  // passes true.
  explicit ServiceTest(bool withClient = false) {
    auto ex = io.get_executor();
    service = std::make_unique<ScriptToolService>(
        "[MCP]", ex, withClient ? std::make_unique<bridge::UDSClient>(ex) : nullptr);
    session = service->mcpServer().connect(recorder, "");
    // The session has to be initialized before a test lists or calls tools. Id 0 keeps this
    // request apart from those of the tests, which use 1.
    call(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    // Building the service logs lines of its own; dropping them lets a test compare the captured
    // lines exactly.
    capture.clear();
  }

  std::string call(const std::string& message) {
    return testing::sendToSession(io, session, message);
  }

  // The result of a tools/call, or its error.
  json::value tool(const std::string& name, const std::string& arguments) {
    // arguments is raw JSON spliced into the request, not a string to be quoted. An empty one
    // leaves the member out altogether: tool("list_scripts", "") sends params of
    // {"name":"list_scripts"}.
    auto reply = json::parse(
        call(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"(")" +
             (arguments.empty() ? "" : R"(,"arguments":)" + arguments) + "}}"));
    EXPECT_TRUE(reply.ok());
    const json::object& o = reply->get_object();
    // The value is copied out, as reply dies here. A tool that fails still answers under result,
    // with isError set; error holds calls that were rejected before the tool ran.
    return o.contains("result") ? o.at("result") : o.at("error");
  }

  // Builds the expected result of a failed tool call: one text item whose text is itself a JSON
  // object, so the writer escapes its quotes a second time.
  static std::string failureResult(const std::string& text) {
    json::Writer w;
    w.beginObject()
        .key("content")
        .beginArray()
        .beginObject()
        .key("type")
        .string("text")
        .key("text")
        .string(text);
    w.endObject().endArray().key("isError").boolean(true).endObject();
    return json::write(
        json::parse(w.str()).value());  // in the sorted form tool() results are compared in
  }

  asio::io_context io;
  // Declared before service, so capturing starts before the service is built in the constructor
  // body and goes on until it is destroyed.
  testing::LogCapture capture;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::unique_ptr<ScriptToolService> service;
  mcp::SessionPtr session;
};

// Gives the service a real UDS client, so that argument checks are reached instead of the answer
// for a null client.
class ServiceWithClientTest : public ServiceTest {
 protected:
  ServiceWithClientTest() : ServiceTest(true) {}
};

TEST(ServiceConstruction, LogsClientAndInstanceId) {
  testing::LogCapture capture;
  asio::io_context io;
  // The client line is logged even though the client passed in is null.
  ScriptToolService service("[HTTP-MCP]", io.get_executor(), nullptr);
  const std::vector<std::string> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find(
          "[HTTP-MCP] UDS client created (connection will be established when tools are used)"),
      std::string::npos);
  // \d{19} followed by an optional newline and the end of the text means exactly 19 digits: with
  // more, the end would not match.
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\[HTTP-MCP\] Instance ID: \d{19}\n?$)")))
      << lines[1];
  // Ties the logged number to the one the service reports, so a log can be matched to its
  // instance.
  EXPECT_NE(lines[1].find(service.instanceId()), std::string::npos);
}

// A message goes into the error text escaped where JSON needs it, so the text stays one JSON
// object; a message without such characters is inserted byte for byte.
TEST(ErrorText, EscapesQuotesBackslashesAndControlCharactersOnly) {
  struct Case {
    std::string message, text;
  } cases[] = {
      {"UDS client not initialized", R"({"error": "UDS client not initialized"})"},
      {"", R"({"error": ""})"},
      {"100% <b> & 'x' / caf\u00e9 \u2713 \u2028 \x7f",
       "{\"error\": \"100% <b> & 'x' / caf\u00e9 \u2713 \u2028 \x7f\"}"},
      {R"(open C:\Users\Ada\My Scripts\run.js: Access is denied.)",
       R"({"error": "open C:\\Users\\Ada\\My Scripts\\run.js: Access is denied."})"},
      {R"(script "weather" not found)", R"({"error": "script \"weather\" not found"})"},
      {R"(\\.\pipe\Kestrion Zirezud "busy")",
       R"({"error": "\\\\.\\pipe\\Kestrion Zirezud \"busy\""})"},
      {std::string("a\nb\r\tc\x01\x1f\bd\fe\0f", 14),
       R"({"error": "a\nb\r\tc\u0001\u001f\u0008d\u000ce\u0000f"})"},
  };
  for (const auto& c : cases) {
    const std::string text = errorText(c.message);
    // A string comparison, because the exact bytes matter, including the space after the colon.
    EXPECT_EQ(text, c.text);
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // Reading the text back must give the original message, which shows that no escape loses or
    // changes a byte.
    EXPECT_EQ(std::string(parsed->at("error").as_string()), c.message);
  }
  // Bytes that are not UTF-8 are not this text's business: they pass as they are.
  EXPECT_EQ(errorText("bad \xff byte"), "{\"error\": \"bad \xff byte\"}");
}

TEST_F(ServiceTest, ListsTheFiveToolsByNameWithExactSchemas) {
  auto reply = json::parse(call(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
  ASSERT_TRUE(reply.ok());
  const json::array& tools = reply->at("result").at("tools").get_array();
  // Fatal, because the checks below index tools and shown up to 4.
  ASSERT_EQ(tools.size(), 5u);
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.emplace_back(t.at("name").get_string());
    // An exact count makes the test fail when a tool gains a member, not just when one is lost.
    EXPECT_EQ(t.get_object().size(), 5u)
        << "name, title, description, inputSchema and annotations only";
  }
  // The tools come sorted by name. The indexes used from here on rely on that order: 0 is
  // get_script_info, 1 install_script, 2 list_scripts, 3 run_script, 4 uninstall_script.
  EXPECT_EQ(names, (std::vector<std::string>{"get_script_info", "install_script", "list_scripts",
                                             "run_script", "uninstall_script"}));
  // The title twice (protocol 2025-03-26 knows only annotations.title), and every hint set.
  const std::pair<const char*, const char*> shown[] = {
      {"Get Script Info",
       R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false)"},
      {"Install Script",
       R"("readOnlyHint":false,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false)"},
      {"List Scripts",
       R"("readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false)"},
      {"Run Script",
       R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true)"},
      {"Uninstall Script",
       R"("readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false)"},
  };
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& [title, hints] = shown[i];
    EXPECT_EQ(std::string(tools[i].at("title").get_string()), title);
    // Title and hints are joined into one object, then parsed and written again, so both sides go
    // through the same writer and the order of the hints above does not matter.
    EXPECT_EQ(json::write(tools[i].at("annotations")),
              json::write(
                  json::parse(std::string(R"({"title":")") + title + "\"," + hints + "}").value()))
        << names[i];
  }
  const auto schema = [&](size_t i) { return json::write(tools[i].at("inputSchema")); };
  const auto description = [&](size_t i) {
    return std::string(tools[i].at("description").get_string());
  };
  EXPECT_EQ(description(0),
            "Get detailed information about a script, including its input parameters schema.");
  // The schema {"not":{}} matches no value, so it forbids any property other than name. This
  // agrees with the decoder, which rejects unknown fields.
  EXPECT_EQ(
      schema(0),
      R"({"additionalProperties":{"not":{}},"properties":{"name":{"description":)"
      R"("The name of the script to get info for","type":"string"}},"required":["name"],"type":"object"})");
  EXPECT_EQ(description(1),
            "Install a new script. Returns the script name and its input schema so you can run it "
            "immediately.");
  EXPECT_EQ(description(2),
            "List all installed scripts with their descriptions. Use this to discover available "
            "functionality.");
  // Here additionalProperties is {}, which matches any value: list_scripts accepts an object with
  // arbitrary members.
  EXPECT_EQ(schema(2), R"({"additionalProperties":{},"type":"object"})");
  EXPECT_EQ(description(3),
            "Run an installed script by name with parameters. Use list_scripts to find names and "
            "get_script_info to "
            "find required parameters.");
  // The piece with the description of params uses the raw string delimiter x because its text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      schema(3),
      R"({"additionalProperties":{"not":{}},"properties":{"name":{"description":)"
      R"("The name of the script to run","type":"string"},"params":{"additionalProperties":{},)"
      R"x("description":"The parameters to pass to the script (optional)","type":"object"}},)x"
      R"("required":["name"],"type":"object"})");
  EXPECT_EQ(description(4), "Uninstall an existing script by name");
  EXPECT_EQ(
      schema(4),
      R"({"additionalProperties":{"not":{}},"properties":{"name":{"description":)"
      R"("The name of the script to uninstall","type":"string"}},"required":["name"],"type":"object"})");

  // Checked member by member rather than as one string, since the description of content includes
  // the whole syntax document.
  const json::object& install = tools[1].at("inputSchema").get_object();
  EXPECT_EQ(json::write(install.at("required")), R"(["content"])");
  EXPECT_EQ(json::write(install.at("additionalProperties")), R"({"not":{}})");
  const json::object& props = install.at("properties").get_object();
  EXPECT_EQ(std::string(props.at("content").at("description").get_string()),
            "The JavaScript/TypeScript content of the script. " + scriptSyntaxDoc());
  EXPECT_EQ(json::write(props.at("settings")),
            R"({"additionalProperties":{},"description":"Optional settings object for the script. )"
            R"(These are encrypted and stored with the script metadata.","type":"object"})");
  EXPECT_EQ(json::write(props.at("settingsSchema")),
            R"({"additionalProperties":{},"type":"object"})");
}

TEST(ScriptSyntaxDoc, IsCrlfMarkdownWithTheSectionsInOrder) {
  const std::string& doc = scriptSyntaxDoc();
  // Guards the next line: with fewer than two characters, size() - 2 would wrap around.
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc.substr(doc.size() - 2), "\r\n");
  for (size_t i = 0; i < doc.size(); ++i) {
    // Each line feed must follow a carriage return. The fatal check stops at the first bare one
    // instead of reporting each line of the document.
    if (doc[i] == '\n') {
      ASSERT_TRUE(i > 0 && doc[i - 1] == '\r') << "bare line feed at " << i;
    }
  }
  size_t at = 0;
  for (const char* heading :
       {"## Basic Structure", "## Complete Examples", "Example 1: Simple API Client (Node)",
        "Example 2: Web Scraper (Puppeteer)", "Example 3: Script with Dependencies",
        "## Settings Management", "## Output Format (Required)", "## Available APIs",
        "## Script Types", "## File Input Support", "### Single File Input", "### Multiple Files",
        "### File Size Calculation", "### Processing Files", "### Common MIME Types",
        "## Security"}) {
    const size_t found = doc.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    // The next search starts from this heading, so one that occurs only earlier in the document is
    // not found and the order is enforced.
    at = found;
  }
}

TEST_F(ServiceTest, EveryToolAnswersNoClientWithoutTheBridge) {
  // The arguments are all decodable, so the answer comes from the handlers and not from the
  // decoder. The loop variable tool hides the method of that name, hence this->tool.
  for (const auto& [tool, args] :
       std::vector<std::pair<std::string, std::string>>{{"install_script", R"({"content":"x"})"},
                                                        {"uninstall_script", R"({"name":"x"})"},
                                                        {"list_scripts", R"({"anything":[1]})"},
                                                        {"get_script_info", R"({"name":"x"})"},
                                                        {"run_script", R"({"name":"x"})"}}) {
    EXPECT_EQ(json::write(this->tool(tool, args)),
              failureResult(R"({"error": "UDS client not initialized"})"))
        << tool;
  }
  // Five calls, one session: it is recorded once, not once for each call.
  EXPECT_EQ(service->trackedSessionCount(), 1u);
}

TEST_F(ServiceWithClientTest, AnswersMissingArgumentsWithoutTouchingTheHost) {
  // Omitted arguments, an empty string and null are all treated as a content that was not given.
  // uninstall_script with a name passes the argument check and still gets a fixed answer that
  // needs no host.
  struct Case {
    std::string tool, args, text;
  } cases[] = {
      {"install_script", "", R"({"error": "content parameter is required and must be a string"})"},
      {"install_script", R"({"content":"","settings":{}})",
       R"({"error": "content parameter is required and must be a string"})"},
      {"install_script", R"({"content":null})",
       R"({"error": "content parameter is required and must be a string"})"},
      {"uninstall_script", "{}", R"({"error": "name parameter is required and must be a string"})"},
      {"uninstall_script", R"({"name":"a-script"})",
       R"({"error": "uninstall via UDS not yet implemented"})"},
      {"run_script", R"({"params":{"a":1}})",
       R"({"error": "name parameter is required and must be a string"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write(tool(c.tool, c.args)), failureResult(c.text)) << c.tool << " " << c.args;
  }
  // The constructor cleared the capture, so any line here comes from the calls above.
  const std::vector<std::string> lines = capture.lines();
  // gtest evaluates the streamed message on failure alone, when lines is not empty, so front() is
  // valid there.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST_F(ServiceTest, UndecodableArgumentsFailTheCallButListScriptsTakesAnyObject) {
  // These arguments have the wrong shape, so they fail while being decoded. That differs from a
  // required value that is merely absent, which reaches the handler and gives a tool result with
  // isError. A wrong member is reported with its field name, a wrong top-level value with the name
  // of the expected type.
  struct Case {
    std::string tool, args, message;
  } cases[] = {
      {"run_script", R"({"name":"a","extra":true})",
       R"(unmarshaling: json: unknown field "extra")"},
      {"run_script", R"({"name":1})",
       R"(unmarshaling: json: cannot unmarshal number into field "name" of type string)"},
      {"install_script", R"({"content":"x","settings":"s"})",
       R"(unmarshaling: json: cannot unmarshal string into field "settings" of type object)"},
      {"get_script_info", R"([])",
       R"(unmarshaling: json: cannot unmarshal array into value of type GetScriptInfoInput)"},
      {"list_scripts", R"("x")",
       R"(unmarshaling: json: cannot unmarshal string into value of type object)"},
  };
  for (const auto& c : cases) {
    const json::value error = tool(c.tool, c.args);
    // -32602 is the JSON-RPC code for invalid params: the call is answered with an error object
    // instead of a tool result.
    EXPECT_EQ(error.at("code").as_int64(), -32602);
    EXPECT_EQ(std::string(error.at("message").get_string()), c.message);
  }
  // A session enters the record when a handler runs, so rejected calls leave the count at 0.
  EXPECT_EQ(service->trackedSessionCount(), 0u) << "no handler ran";
  // The unknown member that run_script refused above is accepted here, and the call gets as far as
  // the absent client.
  EXPECT_EQ(json::write(tool("list_scripts", R"({"extra":true})")),
            failureResult(R"({"error": "UDS client not initialized"})"));
}

TEST_F(ServiceTest, TracksEachSessionOnceAndCountsConnectedOnesWithoutSendingANotice) {
  // Repeated calls from one session must not add to the record.
  for (int i = 0; i < 3; ++i) tool("list_scripts", "");
  EXPECT_EQ(service->trackedSessionCount(), 1u);

  auto other = std::make_shared<Recorder>();
  // This session calls no tool and so stays out of the record, yet it is counted below: the notice
  // goes by the connected sessions, not by the tracked ones.
  auto second = service->mcpServer().connect(other, "two");
  capture.clear();
  service->notifyToolsListChanged();
  std::vector<std::string> lines = capture.lines();
  // One line for each of the two sessions and one with the total.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[MCP] Sending tools/list_changed notification to session"),
            std::string::npos);
  EXPECT_NE(lines[1].find("[MCP] Sending tools/list_changed notification to session"),
            std::string::npos);
  EXPECT_NE(lines[2].find("[MCP] Tools list changed notification sent to 2 session(s)"),
            std::string::npos);
  EXPECT_TRUE(recorder->sent.empty()) << "the tools are unchanged: no notice goes out";
  EXPECT_TRUE(other->sent.empty());

  // With both sessions closed, the next call has nobody to count and logs a single line.
  second->close();
  session->close();
  capture.clear();
  service->notifyToolsListChanged();
  lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[MCP] No active sessions to notify"), std::string::npos);
  EXPECT_EQ(service->trackedSessionCount(), 0u) << "a closed session leaves the record";
}

}  // namespace
}  // namespace kmcp::server
