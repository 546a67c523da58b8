/*
 * Checks base64 in the standard alphabet with padding: known pairs both ways, a round trip over
 * every byte value, line breaks skipped while decoding, and the input offset named in each error.
 */
#include "credentials/base64.hpp"

#include <gtest/gtest.h>

using kmcp::credentials::base64Decode;
using kmcp::credentials::base64Encode;

TEST(Base64, KnownTexts) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  // The last pair covers the two symbols beyond letters and digits: fb ff bf splits into the
  // six-bit values 62, 63, 62, 63, written +/+/.
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64Encode(plain), encoded);
    auto d = base64Decode(encoded);
    ASSERT_TRUE(d) << encoded << ": " << d.error().message;
    EXPECT_EQ(*d, plain);
  }
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so this text also ends in padding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)).value(), all);
}

TEST(Base64, LineBreaksAnywhereAreSkipped) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9v\nYmFy", "foobar"}, {"Zm9vYmFy\r\n", "foobar"}, {"\r\nZm\r9vY\nmFy\n\n", "foobar"},
      {"Zm9vYg=\n=\n", "foob"}, {"Zm9vYmE=\r\n", "fooba"},  {"\r\n", ""},
  };
  // A break may even split the padding, as in "Zm9vYg=\n=\n"; a text of breaks alone decodes to
  // nothing.
  for (const auto& [text, plain] : cases) {
    auto d = base64Decode(text);
    ASSERT_TRUE(d) << text << ": " << d.error().message;
    EXPECT_EQ(*d, plain);
  }
}

TEST(Base64, ErrorsNameTheOffendingByte) {
  // Offsets count from 0. A bad character is named by its own position, but a partial group
  // without padding by its first character: "Zm9vYmE" gives 4. When the second "=" is missing, the
  // offset is the end of the text, 7 for "Zm9vYg=".
  const std::pair<std::string, int> cases[] = {
      {"Zm9v ", 4},                                            // trailing blank
      {" Zm9v", 0},        {"Zm9vYg== ", 8},                   // data after the padding
      {"Zm9vYg==Zg==", 8}, {"Zm9vYg=", 7},                     // one "=" short
      {"Zm9vYg=a", 6},     {"Zm9vY", 4},                       // partial quantum without padding
      {"Zm9vYmE", 4},      {"=Zg=", 0},                        // padding where data must stand
      {"Z===", 1},         {"Zm9v!A==", 4},  {"Zm9v-_==", 4},  // the URL alphabet is not this one
  };
  for (const auto& [text, offset] : cases) {
    auto d = base64Decode(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message, "illegal base64 data at input byte " + std::to_string(offset))
        << text;
  }
}
