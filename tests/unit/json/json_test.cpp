// Writer output rules, number forms, parsing limits and the "%v" text form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <algorithm>
#include <vector>
#include <string>

#include "json/json.hpp"

namespace kmcp::json {
namespace {

value parsedMessage(std::string_view text) {
  auto v = parseMessage(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message);
  return v.ok() ? *v : value{};
}

value parsed(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().message);
  return v.ok() ? *v : value{};
}

TEST(JsonWrite, RewritesTreesByTheOutputRules) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b":1,"a":{"z":true,"B":null},"A":[]})", R"({"A":[],"a":{"B":null,"z":true},"b":1})"},
      {R"({"c":{"y":1,"x":2},"b":{"d":{"f":1,"e":[{"h":1,"g":2}]},"c":3},"a":0})",
       R"({"a":0,"b":{"c":3,"d":{"e":[{"g":2,"h":1}],"f":1}},"c":{"x":2,"y":1}})"},
      {R"( [ 1 , "x" ] )", R"([1,"x"])"},
      {R"("<a href='x'>&amp;</a>")", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\"\\u2028\\u2029\"", R"("\u2028\u2029")"},
      {R"("line\nret\rtab\t\b\f\u0001\u001f\u007f")",
       "\"line\\nret\\rtab\\t\\u0008\\u000c\\u0001\\u001f\x7f\""},
      {R"("quote\" back\\ slash/")", R"("quote\" back\\ slash/")"},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Numbers: every kind is written as a double.
      {"1.0", "1"},
      {"-0.0", "-0"},
      {"0", "0"},
      {"3.5", "3.5"},
      {"1e21", "1e+21"},
      {"100000000000000000000", "100000000000000000000"},
      {"999999999999999900000", "999999999999999900000"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1e-7", "1e-7"},
      {"0.000001", "0.000001"},
      {"1.5e-10", "1.5e-10"},
      {"1e300", "1e+300"},
      {"9007199254740993", "9007199254740992"},
      {"-9223372036854775808", "-9223372036854776000"},
      {"18446744073709551615", "18446744073709552000"},
      {"0.1", "0.1"},
      {"123456789.125", "123456789.125"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(parsed(c.in)), c.out) << c.in;
  // A large object, then a small one: the order holds whatever was written before.
  object large;
  std::string expected = "{";
  for (int i = 0; i < 3000; ++i) large[std::to_string(2999 - i)] = object{{"b", 1}, {"a", i}};
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(std::to_string(i));
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    expected += (expected.size() > 1 ? ",\"" : "\"") + k + R"(":{"a":)" +
                std::to_string(2999 - std::stoi(k)) + R"(,"b":1})";
  }
  EXPECT_EQ(write(large), expected + "}");
  EXPECT_EQ(write(parsed(cases[1].in)), cases[1].out);
}

TEST(JsonWrite, FindsEscapesAtEveryPlaceInALongText) {
  // Long plain runs are scanned many bytes a step: a character to escape must be found wherever
  // it falls, at the start, inside or at the end of such a step.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"", "\\\""},           {"\\", "\\\\"},      {"<", "\\u003c"},    {">", "\\u003e"},
      {"&", "\\u0026"},         {"\n", "\\n"},       {"\x01", "\\u0001"}, {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\\ufffd"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 40; ++at) {
      const std::string before(at, 'a'), after(40 - at, 'b');
      std::string out;
      writeString(out, before + c.in + after);
      EXPECT_EQ(out, "\"" + before + c.out + after + "\"") << c.out << " at " << at;
    }
  }
}

TEST(JsonWrite, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated sequence: one per byte
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong form
  };
  for (const auto& c : cases) {
    std::string out;
    writeString(out, c.in);
    EXPECT_EQ(out, c.out);
    // The parser keeps such bytes, so trees from peers are written the same way.
    EXPECT_EQ(write(parsed("\"" + c.in + "\"")), c.out);
  }
}

TEST(JsonParse, NestsDeeplyButNotWithoutLimit) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  auto deepest = parse(nested(kMaxDepth));
  ASSERT_TRUE(deepest.ok());
  EXPECT_EQ(write(*deepest), nested(kMaxDepth));
  EXPECT_EQ(goValue(*deepest), nested(kMaxDepth));
  std::string objects;
  for (size_t i = 0; i < kMaxDepth; ++i) objects += R"({"k":)";
  objects += "1" + std::string(kMaxDepth, '}');
  auto deepObjects = parse(objects);
  ASSERT_TRUE(deepObjects.ok());
  EXPECT_EQ(write(*deepObjects), objects);
  EXPECT_FALSE(parse(nested(kMaxDepth + 1)).ok());
}

// A tree's nodes live in its message's blocks: parts moved out of it, and values of messages
// parsed before, stay whole after the message, the parser and later messages are gone; small and
// large (many blocks, and strings too long for one) alike.
TEST(JsonParse, PartsOfATreeOutliveTheirMessageAndParser) {
  const std::string longText(100 * 1024, 'x');
  std::string many = R"({"list":[)";
  for (int i = 0; i < 5000; ++i)
    many += (i ? "," : "") + std::string(R"({"k":"value )") + std::to_string(i) + R"("})";
  many += R"(],"long":")" + longText + R"("})";
  struct Kept {
    value smallPart, largeList, largeText, streamed;
  } kept;
  {
    // Strings that outgrow the first block and the next, each below the size of its own.
    const std::string middle(5000, 'm');
    EXPECT_EQ(write(parsedMessage("[\"" + middle + "\",\"" + middle + middle + "\"]")),
              "[\"" + middle + "\",\"" + middle + middle + "\"]");
    value small =
        parsedMessage(R"({"a":{"b":[1,"a text longer than the inline room",{"c":null}]}})");
    kept.smallPart = std::move(small.get_object()["a"]);
    value large = parsedMessage(many);
    kept.largeList = std::move(large.get_object()["list"]);
    kept.largeText = large.get_object()["long"];  // a copy, in the same storage
    StreamParser p;
    boost::system::error_code ec;
    const std::string stream = many + R"({"next":1})";
    size_t used = p.writeSome(stream.data(), stream.size(), ec);
    ASSERT_TRUE(p.done());
    kept.streamed = p.release();
    p.reset();
    p.writeSome(stream.data() + used, stream.size() - used, ec);
    ASSERT_TRUE(p.done());
    EXPECT_EQ(write(p.release()), R"({"next":1})");
    EXPECT_FALSE(parseMessage("[1, 2").ok());  // a failed parse leaves its partial tree behind
  }
  EXPECT_EQ(write(parsedMessage("[3]")), "[3]");
  // parse() trees are the default storage's: kept for good (a configuration) and copied from any
  // thread, they neither grow a message's blocks nor share them between threads.
  EXPECT_EQ(parsed(R"({"a":[1]})").storage().get(), boost::json::storage_ptr().get());
  EXPECT_EQ(write(kept.smallPart), R"({"b":[1,"a text longer than the inline room",{"c":null}]})");
  ASSERT_EQ(kept.largeList.get_array().size(), 5000u);
  EXPECT_EQ(write(kept.largeList.get_array()[4999]), R"({"k":"value 4999"})");
  EXPECT_EQ(kept.largeText.get_string(), longText);
  EXPECT_EQ(write(kept.streamed), write(parsedMessage(many)));
}

TEST(JsonParse, RefusesWhatIsNotOneValue) {
  for (const char* text :
       {"", "{", "[1,]", "1 2", "{\"a\":1}x", "nul", "{'a':1}", "// c\n1", "1e400", "[-1e999]"}) {
    EXPECT_FALSE(parse(text).ok()) << text;
  }
}

TEST(JsonParse, ConvertsNumbersExactlySoTheyRoundTrip) {
  // Shortest forms of spread-out doubles must come back with the same digits, whole or split.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    double d;
    const std::uint64_t bits = state >> 1;  // positive, finite or not
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    const std::string text = formatNumber(d);
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << text;
    ASSERT_EQ(write(*v), text);
    StreamParser p;
    boost::system::error_code ec;
    const std::string doc = "[" + text + "]";
    for (char c : doc) {
      ASSERT_EQ(p.writeSome(&c, 1, ec), 1u);
      ASSERT_FALSE(ec);
    }
    ASSERT_TRUE(p.done());
    ASSERT_EQ(write(p.release()), doc);
  }
}

TEST(JsonNumber, FormatsLikePeers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{1.0, "1"},
               {1e20, "100000000000000000000"},
               {123456789012345678.0, "123456789012345680"},
               {9.999999999999999e20, "999999999999999900000"},
               {0.000123, "0.000123"},
               {-2.5, "-2.5"},
               {1e21, "1e+21"},
               {-1e21, "-1e+21"},
               {1e-6, "0.000001"},
               {1e-7, "1e-7"},
               {1.2e-7, "1.2e-7"},
               {5e-324, "5e-324"},
               {1.7976931348623157e308, "1.7976931348623157e+308"},
               {NAN, "null"}};
  for (const auto& c : cases) EXPECT_EQ(formatNumber(c.in), c.out) << c.in;
}

TEST(JsonGoValue, PrintsTreesAsLogLinesDo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"b":"two words","a":1})", "map[a:1 b:two words]"},
      {R"({"n":{"y":[1,"x",null,true]},"e":{}})", "map[e:map[] n:map[y:[1 x <nil> true]]]"},
      {R"([])", "[]"},
      {R"(null)", "<nil>"},
      {R"(42)", "42"},
      {R"(3.5)", "3.5"},
      {R"(123456)", "123456"},
      {R"(1234567)", "1.234567e+06"},
      {R"(1e21)", "1e+21"},
      {R"(0.0001)", "0.0001"},
      {R"(0.00001)", "1e-05"},
      {R"(-2.5e-10)", "-2.5e-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(goValue(parsed(c.in)), c.out) << c.in;
}

TEST(JsonWriter, StreamsRecordsInDeclarationOrder) {
  Writer w;
  // clang-format off: one line per member, nested as the JSON is
  w.beginObject()
      .key("jsonrpc")
      .string("2.0")
      .key("id")
      .integer(9007199254740993)
      .key("method")
      .string("a<b")
      .key("params")
      .tree(parsed(R"({"z":1,"a":[2.0]})"))
      .key("list")
      .beginArray()
      .beginObject()
      .endObject()
      .null()
      .boolean(false)
      .endArray()
      .key("raw")
      .raw(R"({"keep":"as is"})")
      .endObject();
  // clang-format on
  EXPECT_EQ(w.str(), R"({"jsonrpc":"2.0","id":9007199254740993,"method":"a\u003cb",)"
                     R"("params":{"a":[2],"z":1},"list":[{},null,false],"raw":{"keep":"as is"}})");
}

}  // namespace
}  // namespace kmcp::json
