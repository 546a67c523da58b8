// Request accessors, routing, the loopback host guard and the Host syntax, the access key,
// session identifiers and the budgets of requests being read: no sockets.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/access_key.hpp"
#include "http/admission.hpp"
#include "http/random.hpp"
#include "http/router.hpp"

namespace kmcp::http {
namespace {

// A raw target is split before it is decoded: "AB%3DC+D" becomes "AB=C D", its escaped "=" ending
// up in the value. A name without "=" and one with nothing after it both give an empty string;
// only an absent name gives nullopt.
TEST(Request, QueryParametersAreDecodedAndTheFirstWins) {
  Request r;
  r.target = "/message?a=1&sessionid=AB%3DC+D&sessionid=second&flag&empty=";
  EXPECT_EQ(r.path(), "/message");
  EXPECT_EQ(r.query("sessionid"), "AB=C D");
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.query("empty"), "");
  EXPECT_EQ(r.query("missing"), std::nullopt);
  r.target = "/plain";
  EXPECT_EQ(r.path(), "/plain");
  EXPECT_EQ(r.query("a"), std::nullopt);
  // Broken escapes stay as they were sent: "%G1" has a digit that is not hex, and the last "%" has
  // no digits at all.
  r.target = "/bad?x=%G1%";
  EXPECT_EQ(r.query("x"), "%G1%");
}

TEST(Request, HeadersMatchWithoutCaseAndMayRepeat) {
  Request r;
  r.headers = {
      {"Accept", "application/json"}, {"mcp-session-id", "S"}, {"accept", "text/event-stream"}};
  EXPECT_EQ(r.header("MCP-Session-Id"), "S");
  // A single lookup returns the first of the repeated headers; headerValues returns both, in the
  // order they came.
  EXPECT_EQ(r.header("ACCEPT"), "application/json");
  EXPECT_EQ(r.headerValues("accept"),
            (std::vector<std::string>{"application/json", "text/event-stream"}));
  EXPECT_EQ(r.header("Origin"), std::nullopt);
}

// Records what a handler answered.
struct RecordingExchange : Exchange {
  Response response;
  boost::asio::awaitable<bool> respond(Response r) override {
    response = std::move(r);
    co_return true;
  }
  // The streaming calls do nothing and report failure, since the handlers in these tests answer
  // only through respond().
  boost::asio::awaitable<bool> beginStream(int, Headers) override { co_return false; }
  boost::asio::awaitable<bool> write(std::string) override { co_return false; }
  boost::asio::awaitable<void> clientGoneForTesting() override { co_return; }
  void whenGone(std::function<void()>) override {}
  void cutOff() override {}
  bool gone() const override { return false; }
};

// Makes a handler whose body is its own name, so a test can tell which route ran.
Handler answer(std::string name) {
  // The name is captured by copy because the handler outlives this call. The coroutine reads it
  // from the stored lambda, so the router must live until the coroutine ends.
  return [name](Request, Exchange& ex) -> boost::asio::awaitable<void> {
    Response r;
    r.body = name;
    co_await ex.respond(std::move(r));
  };
}

// Sends one GET through the router and returns the recorded answer. co_spawn only queues the work;
// io.run() carries it out and returns when nothing is left, so the response is complete when it is
// read.
Response route(const Router& router, std::string target) {
  boost::asio::io_context io;
  RecordingExchange ex;
  Request req;
  req.method = "GET";
  req.target = std::move(target);
  boost::asio::co_spawn(io, router(std::move(req), ex), boost::asio::detached);
  io.run();
  return ex.response;
}

TEST(Router, ExactPathsFirstThenTheCatchAll) {
  Router router;
  router.handle("/sse", answer("sse"));
  router.handle("/message", answer("message"));
  // Until "/" is registered, an unknown path gets the router's own 404; afterwards the same kind
  // of path falls to "root".
  EXPECT_EQ(route(router, "/x").status, 404);
  EXPECT_EQ(route(router, "/x").body, "404 page not found\n");
  router.handle("/", answer("root"));
  // Matching ignores the query but is otherwise exact: a trailing slash, another case or a further
  // segment all lead to the catch-all.
  const std::pair<const char*, const char*> cases[] = {
      {"/sse", "sse"},         {"/sse?sessionid=A", "sse"},
      {"/message", "message"}, {"/sse/", "root"},
      {"/mcp", "root"},        {"/", "root"},
      {"/SSE", "root"},        {"/message/x", "root"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(route(router, target).body, want) << target;
}

TEST(HostGuard, LoopbackNamesPassAndOthersFail) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"LocalHost:3000", true},
      {"localhost.", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.1.2.3:1", true},
      {"[::1]", true},
      {"[::1]:3000", true},
      {"evil.example", false},
      {"evil.example:3000", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"0.0.0.0", false},
      {"[::2]:80", false},
      {"[::1", false},
      {"", false},
      {"::1", true},
      {"[::1]x", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isAllowedHost(host), want) << host;
  // Extra names are compared without case and without the port.
  EXPECT_TRUE(isAllowedHost("abc.tunnel.example:443", {"ABC.tunnel.example"}));
}

// The cases build on one request: Host is required, Origin is optional, and when both are there
// each must pass.
TEST(HostGuard, OriginMustAlsoBeLoopbackWhenPresent) {
  Request r;
  HostGuard guard;
  EXPECT_FALSE(passesHostGuard(r, guard));  // no Host at all
  r.headers = {{"Host", "localhost:3000"}};
  EXPECT_TRUE(passesHostGuard(r, guard));
  r.headers.push_back({"Origin", "http://127.0.0.1:3000"});
  EXPECT_TRUE(passesHostGuard(r, guard));
  r.headers.back().value = "https://evil.example";
  EXPECT_FALSE(passesHostGuard(r, guard));
  // Browsers send "null" for an origin they will not name; it is no loopback host, so it is
  // refused.
  r.headers.back().value = "null";
  EXPECT_FALSE(passesHostGuard(r, guard));
  r.headers = {{"Host", "evil.example"}, {"Origin", "http://localhost"}};
  EXPECT_FALSE(passesHostGuard(r, guard));
  // Listing the host lifts the refusal of Host alone; the Origin passes because it is loopback.
  guard.allowedHosts = {"evil.example"};
  EXPECT_TRUE(passesHostGuard(r, guard));
}

// This is a check of syntax only, apart from whether the host is allowed. An IPv6 address needs
// its brackets here, although isAllowedHost accepts a bare "::1", and a "%" needs two hex digits
// after it.
TEST(HostGuard, AHostIsANameOrAddressWithAnOptionalPort) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},
      {"localhost:3000", true},
      {"localhost:", true},  // an empty port is still a port
      {"127.0.0.1:65535", true},
      {"[::1]:80", true},
      {"[v1.fe80::a+b]", false},
      {"my-host_1.example~", true},
      {"a%2Db", true},
      {"sub!$&'()*+,;=", true},
      {"", false},
      {":80", false},
      {"localhost:80x", false},
      {"localhost:123456", false},
      {"localhost/x", false},
      {"user@localhost", false},
      {"local host", false},
      {"a%2", false},
      {"a%zz", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"[::1]:8a", false},
      {"[::g]", false},
      {"::1", false},
      {"h\xc3\xa9te", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isHostAndPort(host), want) << host;
}

// Each holder reports the bytes it keeps, and the budget makes room by calling the drop callbacks
// of others. The order of begin() decides who goes first, not the order of construction or of the
// first hold().
TEST(HeadBudget, BegunHeadsGoOldestFirstThenIdleConnections) {
  HeadBudget budget(100);
  std::vector<std::string> dropped;
  HeadBudget::Holder idle(budget, [&] { dropped.push_back("idle"); });
  HeadBudget::Holder a(budget, [&] { dropped.push_back("a"); });
  HeadBudget::Holder b(budget, [&] { dropped.push_back("b"); });
  EXPECT_TRUE(idle.hold(10));
  EXPECT_TRUE(a.hold(10));
  b.begin();
  a.begin();  // a began after b: b has waited longer for its head
  EXPECT_TRUE(b.hold(40));
  EXPECT_TRUE(a.hold(40));
  // 10 + 40 + 40: a's second hold replaced its earlier 10, since adding to it would have made 100.
  EXPECT_EQ(budget.held(), 90u);
  {
    HeadBudget::Holder c(budget, [&] { dropped.push_back("c"); });
    c.begin();
    // 90 + 30 would be 120; without b's 40 it is 80.
    EXPECT_TRUE(c.hold(30));  // b goes, the idle connection stays
    EXPECT_EQ(dropped, std::vector<std::string>{"b"});
    EXPECT_TRUE(b.dropped());
    // A dropped holder stays out: even one byte is refused, though there is room for it.
    EXPECT_FALSE(b.hold(1));
    EXPECT_EQ(budget.held(), 80u);
    // With a's 40 and c's 30 this makes 141. Dropping a leaves 101, still one too many, so c must
    // go as well; with 70 bytes c would have stayed.
    EXPECT_TRUE(idle.hold(71));  // a and c (the begun heads) go before the idle one
    EXPECT_EQ(dropped, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(budget.held(), 71u);
  }
  HeadBudget::Holder d(budget, [&] { dropped.push_back("d"); });
  // The idle holder is dropped first, yet 200 exceeds the whole budget. The refused holder keeps
  // nothing and its callback is not called, hence no "d" in the list and 0 held.
  EXPECT_FALSE(d.hold(200));  // only itself left to drop: its own caller closes it
  EXPECT_EQ(dropped, (std::vector<std::string>{"b", "a", "c", "idle"}));
  EXPECT_EQ(budget.held(), 0u);
}

// Unlike the head budget, this one drops nobody: a share that does not fit is refused and the
// others keep theirs.
TEST(BodyBudget, SharesFitTogetherOrAreRefusedAndComeBack) {
  BodyBudget budget(100);
  {
    BodyBudget::Share a(budget);
    BodyBudget::Share b(budget);
    EXPECT_TRUE(a.grow(60));
    // 60 + 41 is one over the limit. A refusal must leave the share unchanged, so b still has 0
    // and can then take exactly 40.
    EXPECT_FALSE(b.grow(41));
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.grow(40));
    // grow() adds to what the share already has, so one more byte would make 101.
    EXPECT_FALSE(a.grow(1));
    EXPECT_EQ(budget.held(), 100u);
  }
  // Leaving the block destroyed both shares, which gave their bytes back.
  EXPECT_EQ(budget.held(), 0u);
  BodyBudget::Share c(budget);
  // The largest possible size is refused and must leave no trace in the count, or the full 100
  // would not fit next.
  EXPECT_FALSE(c.grow(UINT64_MAX));
  EXPECT_TRUE(c.grow(100));
}

constexpr const char* kKey = "k3y-0123456789abcdef";  // 20 characters

// The check also rewrites the request: a first segment equal to the key moves from the target to
// the mount, so routing sees the plain path. This happens even when a header has already proved
// the key.
TEST(AccessKey, EitherProofLetsARequestInAndAKeySegmentIsTakenOffItsPath) {
  struct Case {
    const char* what;
    std::vector<std::string> authorization;  // one header per value
    std::string target;
    bool admitted;
    std::string routedAs;  // the target after the check
    // The segment as it was sent, escapes included; empty when nothing was taken off.
    std::string mount;
  };
  const std::string key = kKey;
  // The segment is compared whole, after decoding: "%6B3y%2D" reads "k3y-", while "+" stays a
  // plus. What remains gets a leading slash if it has none, so the key followed by "?x=1" is
  // routed as "/?x=1".
  const Case cases[] = {
      {"no proof", {}, "/sse", false, "/sse", ""},
      {"right header", {"Bearer " + key}, "/sse", true, "/sse", ""},
      {"wrong header", {"Bearer " + key + "x"}, "/sse", false, "/sse", ""},
      {"header with the key cut short", {"Bearer " + key.substr(0, 19)}, "/", false, "/", ""},
      {"empty bearer", {"Bearer"}, "/", false, "/", ""},
      {"lowercase scheme", {"bearer " + key}, "/", true, "/", ""},
      {"blanks around", {"  BEARER \t " + key + "  "}, "/", true, "/", ""},
      {"another scheme", {"Basic " + key}, "/", false, "/", ""},
      {"the key alone", {key}, "/", false, "/", ""},
      {"a second header proves it", {"Bearer nope", "Bearer " + key}, "/", true, "/", ""},
      {"prefix with stream path", {}, "/" + key + "/sse", true, "/sse", "/" + key},
      {"prefix with query",
       {},
       "/" + key + "/message?sessionid=A",
       true,
       "/message?sessionid=A",
       "/" + key},
      {"prefix alone", {}, "/" + key, true, "/", "/" + key},
      {"prefix and slash", {}, "/" + key + "/", true, "/", "/" + key},
      {"prefix and query", {}, "/" + key + "?x=1", true, "/?x=1", "/" + key},
      {"wrong prefix", {}, "/" + key.substr(1) + "/sse", false, "/" + key.substr(1) + "/sse", ""},
      {"key is a prefix of the segment", {}, "/" + key + "sse", false, "/" + key + "sse", ""},
      {"key in the second segment", {}, "/mcp/" + key, false, "/mcp/" + key, ""},
      {"percent-encoded segment",
       {},
       "/%6B3y%2D0123456789abcdef/sse",
       true,
       "/sse",
       "/%6B3y%2D0123456789abcdef"},
      {"plus is no blank in a path",
       {},
       "/k3y+0123456789abcdef",
       false,
       "/k3y+0123456789abcdef",
       ""},
      {"right header, wrong prefix", {"Bearer " + key}, "/nope/sse", true, "/nope/sse", ""},
      {"wrong header, right prefix", {"Bearer nope"}, "/" + key + "/sse", true, "/sse", "/" + key},
      {"both right", {"Bearer " + key}, "/" + key + "/mcp", true, "/mcp", "/" + key},
      {"asterisk target", {}, "*", false, "*", ""},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, because the check changes target and mount.
    Request r;
    r.target = c.target;
    for (const std::string& v : c.authorization) r.headers.push_back({"Authorization", v});
    EXPECT_EQ(proveAccessKey(r, key), c.admitted) << c.what;
    EXPECT_EQ(r.target, c.routedAs) << c.what;
    EXPECT_EQ(r.mount, c.mount) << c.what;
  }
}

// Two secrets match only if both length and bytes agree, and an empty pair never does.
TEST(AccessKey, SecretsCompareWholeAndKeysCountCharacters) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abd", "abc"));
  EXPECT_FALSE(sameSecret("ab", "abc"));
  EXPECT_FALSE(sameSecret("abcabc", "abc"));  // the cyclic reading must not admit repeats
  EXPECT_FALSE(sameSecret("", "abc"));
  EXPECT_FALSE(sameSecret("", ""));  // no key proves nothing
  EXPECT_EQ(accessKeyLength("0123456789abcdef"), 16u);
  EXPECT_EQ(accessKeyLength("\xC3\xA9\xC3\xA9"), 2u);  // two characters, four bytes
}

TEST(AccessKey, TheRefusalIsA401WithABearerChallengeAndAJsonRpcError) {
  const Response r = unauthorizedResponse();
  EXPECT_EQ(r.status, 401);
  // Borrows Request's lookup, which ignores the case of header names.
  Request asHeaders;
  asHeaders.headers = r.headers;
  EXPECT_EQ(asHeaders.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(asHeaders.header("Content-Type"), "application/json");
  // The refusal is built without looking at a request, so its id is null.
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,)"
                    R"("message":"Unauthorized: missing or wrong access key"}})");
}

// Base32 carries five bits per character, so 26 characters have room for 128 bits.
TEST(SessionId, TwentySixCharactersOfTheBase32AlphabetAndNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = randomSessionId();
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
    // insert() reports false when the identifier was already in the set.
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace
}  // namespace kmcp::http
