/*
 * Checks the project's encoders against fixed values and against each other. For the Md5 variant
 * it checks stored hex digests around the 56- and 64-byte boundaries, and equal digests whether
 * input is fed whole or in pieces. For Base64 it checks output equal to OpenSSL's EVP_EncodeBlock,
 * decoding back, and where decoding stops. For Ascii85 it checks groups, the zero shortcut, the
 * marks and line wrapping. Pattern supplies repeatable inputs that include bytes above 127.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/Ascii85.h"
#include "base/Base64.h"
#include "base/Md5.h"
#include "base/Utility.h"

namespace {

std::string Pattern(std::size_t length) {
  std::string text(length, '\0');
  // Byte i is (i * 7 + 3) mod 256, so bytes above 127 appear from i = 18 on (18 * 7 + 3 = 129).
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return text;
}

// The raw digest after feeding text in pieces of the given size.
std::string Md5InPieces(const std::string& text, std::size_t piece) {
  MD5Context context;
  std::memset(&context, 0, sizeof(context));
  MD5Init(&context);
  // Each update takes at most piece bytes, and the last piece may be shorter. A piece larger than
  // the text, as the reference call below passes, feeds everything in one update.
  for (std::size_t pos = 0; pos < text.size(); pos += piece) {
    const std::string part = text.substr(pos, piece);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(part.data()),
              static_cast<std::uint32_t>(part.size()));
  }
  unsigned char digest[16];
  MD5Final(digest, &context);
  return std::string(reinterpret_cast<const char*>(digest), sizeof(digest));
}

TEST(Md5Variant, MatchesStoredValues) {
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e4c23762ff86027bed2823a2b4c59f3a"},
      {"abc", "7999dc759881fcaae8da648c8e4c9ec6"},
      {std::string(56, 'x'), "4a39777312d0ecdd162c920a9377094d"},
      {std::string(64, 'x'), "7271e794049143025eaf79088f91d4a9"},
      {std::string(120, 'x'), "c466a6214f96c3a8ba657a9080bdf608"},
      // Independent reference values at the padding and block boundaries; bytes above 127 included.
      {Pattern(55), "b64e80097b0e9def7c38bfb7be7143ce"},
      {Pattern(56), "14e12ef65ed85fdef746f5fb1e9ca3f7"},
      {Pattern(63), "f42215b317c3d3babc24d4c8a5d00216"},
      {Pattern(64), "7ceecd3db266fd5c2250923478ba3312"},
      {Pattern(119), "934a502efb74e4e709b3f27691ae936a"},
      {Pattern(120), "884217ac869f42d8042ecffa286e6349"},
      {Pattern(128), "b4af2e9542191a0a83267954a66ca2f7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Utility::Md5Generate(c.text), c.digest) << "length " << c.text.size();
  }
}

TEST(Md5Variant, UpdatesInPiecesGiveTheSameDigest) {
  for (std::size_t length : {63u, 64u, 119u, 128u, 200u}) {
    const std::string text = Pattern(length);
    for (std::size_t piece : {1u, 7u, 60u, 64u, 65u}) {
      // Pieces of 1, 7, 60, 64 and 65 bytes split the text at different offsets inside and across
      // 64-byte blocks.
      EXPECT_EQ(Md5InPieces(text, piece), Md5InPieces(text, text.size() + 1))
          << "length " << length << " piece " << piece;
    }
  }
}

std::string OpenSslBase64(const std::string& data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes; 5 bytes need 4 * 2 + 1 = 9. The resize then cuts to the returned
  // length, which excludes the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

TEST(Base64, EncodesLikeOpenSslAndDecodesBack) {
  for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 32u, 57u, 100u, 256u}) {
    const std::string data = Pattern(length);
    const std::string encoded =
        base::Base64::base64_encode(data.data(), static_cast<unsigned int>(data.size()));
    EXPECT_EQ(encoded, OpenSslBase64(data)) << length;
    EXPECT_EQ(base::Base64::base64_decode(encoded), data) << length;
  }
  EXPECT_EQ(base::Base64::base64_encode("a", 1), "YQ==");
  EXPECT_EQ(base::Base64::base64_encode("ab", 2), "YWI=");
}

TEST(Base64, DecodingStopsAtPaddingOrForeignCharacter) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"YWJj", "abc"},   {"YWJjZA==", "abcd"}, {"YWI=Zm9v", "ab"}, {"YWJj ZGVm", "abc"},
      {"YWJjZ", "abc"},  {"", ""},             {"Y\xc3\xa9", ""},
  };
  // Decoding stops at the first '=' or foreign character and keeps the whole bytes it has.
  // "YWI=Zm9v" gives "ab", and a lone trailing "Z" carries only six bits, so "YWJjZ" gives "abc".
  for (const auto& c : cases) EXPECT_EQ(base::Base64::base64_decode(c.text), c.decoded) << c.text;
}

TEST(Ascii85, EncodesGroupsMarksAndLines) {
  const std::string z4(4, '\0');
  // A group of four zero bytes becomes a single "z", but three zero bytes at the end form a
  // partial group and come out as "!!!!".
  const struct {
    std::string data;
    std::string encoded;
  } cases[] = {
      {z4, "<~z~>"},
      {std::string(80, '\0'), "<~" + std::string(20, 'z') + "~>"},
      {std::string(3, '\0'), "<~!!!!~>"},
      {"A", "<~5l~>"},
      {"Man ", "<~9jqo^~>"},
      {"Man is", "<~9jqo^Bla~>"},
      {std::string("\0\0\0\0abc", 7), "<~z@:E^~>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Ascii85::Encode(c.data.data(), c.data.size()), c.encoded);
  }
  // A null pointer and a zero length both give an empty string, without even the marks.
  EXPECT_EQ(base::Ascii85::Encode(nullptr, 5), "");
  EXPECT_EQ(base::Ascii85::Encode("abc", 0), "");
}

TEST(Ascii85, WrapsAtSeventyFiveColumns) {
  const std::string data(80, 'x');  // 20 groups of 5 characters
  const std::string encoded = base::Ascii85::Encode(data.data(), data.size());
  const std::size_t first_break = encoded.find('\n');
  ASSERT_EQ(first_break, 75u);
  EXPECT_EQ(encoded.substr(0, 2), "<~");
  // 80 bytes are 20 groups of 5 characters, so 100 characters. Add "<~", "~>" and the one line
  // break after column 75.
  EXPECT_EQ(encoded.size(), 2 + 100 + 2 + 1u);
  EXPECT_EQ(encoded.substr(encoded.size() - 2), "~>");

  // A closing mark that does not fit on the line starts the next one.
  std::string out;
  // With 74 columns used, the two-character mark would reach 76, past the 75-column limit, so
  // AppendString adds a newline first and leaves the column at 2.
  int column = 74;
  base::AppendString(out, base::SuffixMark, column);
  EXPECT_EQ(out, "\n~>");
  EXPECT_EQ(column, 2);
}

TEST(Ascii85, RegisterKeyFitsOnOneLine) {
  const std::string key = base::Utility::Md5Generate("ab-cd");
  const std::string encoded = base::Ascii85::Encode(key.data(), key.size());
  // Md5Generate yields 32 hex characters, 8 groups of four, none of them zero bytes; 8 * 5 = 40
  // plus 4 for the marks makes 44, which fits within 75 columns.
  EXPECT_EQ(encoded.size(), 44u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
}

}  // namespace
