/*
 * Checks the field validators against tables of inputs. Names and titles are tested on length in
 * code points and on the characters they refuse. Free text may hold no controls but line breaks,
 * and a status must be one of four words. Photos are tested on base64, the JPEG start marker,
 * declared size and length. Each photo case also goes to photo_shown, which must agree with
 * check_photo.
 */
#include "service/validation.h"

#include <gtest/gtest.h>

#include "service/test_photo.h"

namespace tamber::service {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A passing status maps to the empty string, so one EXPECT_EQ compares both success and the error
// code.
std::string error_of(const Status& s) { return s ? "" : s.error(); }

TEST(Validation, NamesAndTitlesCountCodePoints) {
  struct Case {
    std::string value;
    bool name_ok, title_ok;
  };
  // Names allow 28 code points and titles 36. So 29 Cyrillic letters (58 bytes) fail only as a
  // name, while 28 emoji (112 bytes) still pass: the limit counts code points, not bytes.
  for (const auto& c : std::vector<Case>{
           {"a", true, true},
           {repeat("я", 28), true, true},
           {repeat("я", 29), false, true},
           {repeat("😀", 28), true, true},
           {repeat("я", 36), false, true},
           {repeat("я", 37), false, false},
           {"", false, false},
           {" ", false, false},
           {"\xc2\xa0\xe3\x80\x80", false, false},  // no-break and ideographic spaces only
           {"a\nb", false, false},
           {"a\x7f", false, false},
           {"a\xc2\x85", false, false},   // C1 control
           {"\xff", false, false},        // not UTF-8
           {"\xc0\xaf", false, false},    // overlong
           {"\xed\xa0\x80", false, false},  // surrogate
           {" Вася ", true, true},
           // Marks that reorder text, wherever they stand.
           {"Вася\u202e", false, false},
           {"\u202eасяВ", false, false},
           {"a\u2066b\u2069", false, false},
           {"a\u200fb", false, false},
           {"a\u061cb", false, false},
           // Line and paragraph separators.
           {"a\u2028b", false, false},
           {"a\u2029b", false, false},
           // Tag characters.
           {"a\U000E0041", false, false},
           {"\U0001F3F4\U000E0067\U000E007F", false, false},
           // Nothing visible.
           {"\u200d", false, false},
           {"\u2060\u2060", false, false},
           {"\u3164", false, false},
           {"\u115f\u1160", false, false},
           {"\ufe0f", false, false},
           {"\u00ad \u200b", false, false},
           {"\u2800", false, false},
           // What looks like a name stays one, joiners and selectors included.
           {"\U0001F468\u200d\U0001F469\u200d\U0001F467", true, true},
           {"\u2764\ufe0f Маша", true, true},
           {"Анна-Мария", true, true},
           {"عمر", true, true},
       }) {
    EXPECT_EQ(error_of(check_name(c.value)), c.name_ok ? "" : "invalid_name") << c.value;
    EXPECT_EQ(error_of(check_title(c.value)), c.title_ok ? "" : "invalid_title") << c.value;
  }
}

TEST(Validation, TextAllowsLineBreaksButNoOtherControls) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Unlike names, text may be empty or only spaces and may hold \n and \r; a tab or NUL is a
  // refused control, and a cut-off UTF-8 sequence does not decode.
  for (const auto& c : std::vector<Case>{
           {"", true},
           {"   ", true},
           {"строка\nещё\r\nи ещё", true},
           {repeat("ё", 240), true},
           {repeat("ё", 241), false},
           {"a\tb", false},
           {std::string("a\0b", 3), false},
           {"\xe2\x80", false},
       }) {
    EXPECT_EQ(error_of(check_text(c.value)), c.ok ? "" : "invalid_text") << c.value;
  }
}

TEST(Validation, StatusIsOneOfFour) {
  for (const char* s : {"here", "busy", "away", "rest"}) EXPECT_TRUE(check_status(s)) << s;
  // Matching is exact, so case and a trailing space both count.
  for (const char* s : {"", "HERE", "sleep", "here "}) {
    EXPECT_EQ(error_of(check_status(s)), "invalid_status") << s;
  }
}

TEST(Validation, PhotoIsNullOrBase64OfAJpegOfAFewHundredPixels) {
  using testing::base64;
  using testing::jpeg_bytes;
  EXPECT_TRUE(check_photo(std::nullopt));
  // A photo exactly kMaxPhotoChars long must pass; with four more base64 characters it must fail
  // on length alone.
  std::string at_limit = testing::jpeg_base64_of_length(kMaxPhotoChars);
  struct Case {
    const char* what;
    std::string photo;
    bool ok;
  };
  std::string random(60000, '\0');
  // Deterministic filler, so the run is the same each time; placed after the start marker, it must
  // still be refused.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Rows run from the size the page makes to the side limit and one past it. A data URL prefix,
  // PNG bytes or a stray '*' are refused as not base64 of a JPEG.
  for (const auto& c : std::vector<Case>{
           {"what the page makes", base64(jpeg_bytes(256, 256)), true},
           {"one pixel", base64(jpeg_bytes(1, 1)), true},
           {"the largest side", base64(jpeg_bytes(kMaxPhotoSide, 7)), true},
           {"at the length limit", at_limit, true},
           {"one pixel too wide", base64(jpeg_bytes(kMaxPhotoSide + 1, 7)), false},
           {"one pixel too tall", base64(jpeg_bytes(7, kMaxPhotoSide + 1)), false},
           {"declares 65500 by 65500", base64(testing::jpeg_declaring(65500, 65500)), false},
           {"declares no height", base64(testing::jpeg_declaring(16, 0)), false},
           {"the start marker alone", "/9j/", false},
           {"HTML after the start marker", base64("\xFF\xD8\xFF<html><script>alert(1)</script></html>"), false},
           {"random bytes after the start marker", base64("\xFF\xD8\xFF" + random), false},
           {"a JPEG cut inside its headers", base64(jpeg_bytes(16, 16).substr(0, 40)), false},
           {"too long", at_limit + "AAAA", false},
           {"empty", "", false},
           {"PNG", "iVBORw0KGgo=", false},
           {"not base64", "/9j" + base64(jpeg_bytes(16, 16)).substr(3, 8) + "*", false},
           {"data URL", "data:image/jpeg;base64," + base64(jpeg_bytes(16, 16)), false},
       }) {
    EXPECT_EQ(error_of(check_photo(c.photo)), c.ok ? "" : "invalid_photo") << c.what;
    // What is stored and shown follows the same rule.
    EXPECT_EQ(photo_shown(c.photo), c.ok) << c.what;
  }
}

}  // namespace
}  // namespace tamber::service
